#!/usr/bin/env bash
# Minimises one fuzz case with afl-tmin, keeping the path it takes through kiv (or the crash it
# provokes), and reports how the minimised case runs.
# Usage: fuzz/tmin.sh CASE OUT
# Builds build-fuzz/kiv_fuzz first when it is missing. As in run.sh, the runs happen in a
# scratch directory of this script's, and under a /tmp of their own where a private mount
# namespace can be had, so that nothing is left in the real /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: fuzz/tmin.sh CASE OUT" >&2; exit 2; }
case_file=$(realpath "$1")
out=$(realpath -m "$2")
[ -x build-fuzz/kiv_fuzz ] || bash fuzz/build.sh build-fuzz >/dev/null
scratch=$(mktemp -d "$PWD/build-fuzz/tmin.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
isolated=(env)
if unshare -m --propagation private true 2>/dev/null; then
  isolated=(unshare -m --propagation private
            sh -c 'mount -t tmpfs -o size=2g kivfuzz /tmp && exec "$@"' isolated)
fi
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:allocator_may_return_null=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1
KIV_FUZZ_SCRATCH=$scratch "${isolated[@]}" \
  afl-tmin -i "$case_file" -o "$out" -m none -t 5000 -- "$PWD/build-fuzz/kiv_fuzz" @@ >"${KIV_TMIN_LOG:-/dev/null}"
echo "$(wc -c <"$case_file") -> $(wc -c <"$out") bytes: $out"
KIV_FUZZ_REPORT=1 KIV_FUZZ_SCRATCH=$scratch "${isolated[@]}" build-fuzz/kiv_fuzz "$out" || true
