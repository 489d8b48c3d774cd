#!/usr/bin/env bash
# Builds the fuzz driver and fuzzes kiv with AFL++ for a bounded time, then reports.
# Usage: fuzz/run.sh [seconds (default 600)] [instances (default 4, at most 4)]
# Findings stay in build-fuzz/findings/<instance>/{crashes,hangs}; the previous run's are moved
# to build-fuzz/findings.old and its corpus joins the seeds. Not part of the normal test command.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
instances=${2:-4}
[ "$instances" -ge 1 ] && [ "$instances" -le 4 ] || { echo "instances: 1 to 4" >&2; exit 2; }

bash fuzz/build.sh build-fuzz >/dev/null
out=build-fuzz/findings
rm -rf build-fuzz/findings.old
[ -d "$out" ] && mv "$out" build-fuzz/findings.old
mkdir -p "$out"
# The seeds, plus what the previous run kept, so that runs build on each other. The instances
# share what they find, so their queues hold mostly the same cases, and each run's queues hold
# its whole input again: each case is taken once, or the input grows fourfold with every run
# and its calibration alone outlasts the run.
input=build-fuzz/input
rm -rf "$input"
mkdir -p "$input"
cp fuzz/seeds/* "$input/"
declare -A taken=()
for f in "$input"/*; do taken[$(sha1sum < "$f" | cut -c1-40)]=1; done
for queue in build-fuzz/findings.old/*/queue; do
  [ -d "$queue" ] || continue
  instance=$(basename "$(dirname "$queue")")
  for f in "$queue"/id:*; do
    [ -f "$f" ] || continue
    sum=$(sha1sum < "$f" | cut -c1-40)
    [ -z "${taken[$sum]:-}" ] || continue
    taken[$sum]=1
    cp "$f" "$input/$instance-$(basename "$f" | cut -d, -f1)"
  done
done
shm_scratch=""
[ -d /dev/shm ] && shm_scratch=$(mktemp -d /dev/shm/kivfuzz-run.XXXXXX)

# kiv's two-name form writes to /tmp, and a run the fuzzer kills leaves its file there. Where a
# private mount namespace can be had (as root), every instance gets a /tmp of its own that
# vanishes with it; otherwise runs share the real /tmp and scratch directories go in a
# directory of this script's.
if unshare -m --propagation private true 2>/dev/null; then
  isolated=(unshare -m --propagation private
            sh -c 'mount -t tmpfs -o size=2g kivfuzz /tmp && exec "$@"' isolated)
  scratch=/tmp
else
  isolated=(env)
  scratch=$(mktemp -d /tmp/kivfuzz-run.XXXXXX)
fi

export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
export AFL_SKIP_CRASHES=1 AFL_NO_WARN_INSTABILITY=1 AFL_IGNORE_SEED_PROBLEMS=1
# A run over the 2 s limit counts as a hang only if it also overruns 10 s when tried again, so
# that a busy machine does not make hangs of slow but finishing runs.
export AFL_HANG_TMOUT=10000
# The fuzzer insists on the first two settings. Under afl-fuzz, recording where each block was
# allocated takes the slow unwinder and makes a run of many entries ten times slower, and leak
# checks triple the cost of every run: so no allocation stacks while fuzzing, and leak checks
# only in the main instance. Every case kept is replayed with both at the end.
asan=abort_on_error=1:symbolize=0:allocator_may_return_null=1:malloc_context_size=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
common=(-i "$input" -o "$out" -m none -t 2000 -x fuzz/zip.dict -V "$seconds")
target=(-- "$PWD/build-fuzz/kiv_fuzz" @@)

pids=()
stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop
  [ "$scratch" = /tmp ] || rm -rf "$scratch"
  [ -z "$shm_scratch" ] || rm -rf "$shm_scratch"
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM

for i in $(seq 0 $((instances - 1))); do
  base=$scratch
  case $i in
    0) role=(-M main) ;;
    # With fewer than three instances this one also replaces A across file systems.
    1) role=(-S cmplog -c "$PWD/build-fuzz/kiv_fuzz_cmplog")
       [ "$instances" -lt 3 ] && [ -n "$shm_scratch" ] && base=$shm_scratch ;;
    # Results replace A across file systems when the scratch directory is not on /tmp's.
    2) role=(-S explore -p explore); [ -n "$shm_scratch" ] && base=$shm_scratch ;;
    *) role=(-S rare -p rare) ;;
  esac
  leaks=0
  [ "$i" -eq 0 ] && leaks=1
  ASAN_OPTIONS=$asan:detect_leaks=$leaks KIV_FUZZ_SCRATCH=$base \
    "${isolated[@]}" afl-fuzz "${role[@]}" "${common[@]}" "${target[@]}" >"$out/${role[1]}.log" 2>&1 &
  pids+=($!)
done
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- src 2>/dev/null || commit="$commit with uncommitted changes in src/"
echo "fuzzing kiv at $commit for ${seconds}s with $instances instance(s); logs in $out/*.log"
for p in "${pids[@]}"; do wait "$p" || true; done
pids=()

echo
echo "== report ($out)"
total_execs=0 total_crashes=0 total_hangs=0
for stats in "$out"/*/fuzzer_stats; do
  [ -f "$stats" ] || { echo "no fuzzer ran; see $out/*.log"; exit 1; }
  name=$(basename "$(dirname "$stats")")
  get() { sed -n "s/^$1 *: *//p" "$stats"; }
  printf '%-8s execs %-10s corpus %-5s bitmap %-7s edges %s/%s crashes %s hangs %s run %ss\n' \
    "$name" "$(get execs_done)" "$(get corpus_count)" "$(get bitmap_cvg)" "$(get edges_found)" \
    "$(get total_edges)" "$(get saved_crashes)" "$(get saved_hangs)" "$(get run_time)"
  total_execs=$((total_execs + $(get execs_done)))
  total_crashes=$((total_crashes + $(get saved_crashes)))
  total_hangs=$((total_hangs + $(get saved_hangs)))
done
echo "total    execs $total_execs crashes $total_crashes hangs $total_hangs"

# Every case the fuzzers kept, once more with leak checks and symbolised reports.
find "$out" -path '*/queue/id:*' -type f | sort >"$out/replay.list"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:symbolize=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
KIV_FUZZ_SCRATCH=$scratch "${isolated[@]}" bash -c '
  failed=0
  mkdir -p "$1/replay-failures"
  while IFS= read -r case_file; do
    if ! timeout 20 build-fuzz/kiv_fuzz "$case_file" >"$1/replay.log" 2>&1; then
      failed=$((failed + 1))
      keep="$1/replay-failures/$(basename "$(dirname "$(dirname "$case_file")")")-$(basename "$case_file" | cut -d, -f1)"
      cp "$case_file" "$keep"
      cp "$1/replay.log" "$keep.log"
    fi
  done <"$1/replay.list"
  rm -f "$1/replay.log"
  echo "replayed $(wc -l <"$1/replay.list") kept cases with leak checks: $failed failed"
' replay "$out"

found=$(find "$out" \( -path '*/crashes/id:*' -o -path '*/hangs/id:*' -o -path '*/replay-failures/*' \) \
  ! -name '*.log' | sort)
if [ -n "$found" ]; then
  echo "findings: $(echo "$found" | wc -l) (replay one: KIV_FUZZ_REPORT=1 build-fuzz/kiv_fuzz FILE)"
  echo "$found" | head -20
fi
