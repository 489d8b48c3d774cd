#!/usr/bin/env bash
# The kiv benchmark, in one command:
#   bash bench/run.sh            full run: about 3,000 files / 300 MB; 30,000, 60,000 and
#                                100,000 tiny files, each with B in three orders; a pair
#                                with data descriptors and metadata over the 30,000 files;
#                                1,000,000 tiny files (scale); four large files of about
#                                2.4 GB in all; 9 rounds; cold-cache rounds (as root) of
#                                the 3,000 files and the 100,000; writes bench/results.md
#                                and bench/entries.png
#   bash bench/run.sh --quick    the same at a tenth of the size, 1-2 rounds, a few minutes;
#                                writes its table and plot into the data directory instead
# Options: --rounds N (every set), --no-instructions (skip the callgrind counts),
# --all-instructions (count the peers on every base tiny set, not only the smallest; adds
# several minutes), --no-cold (skip the rounds that drop the page cache), --cold-rounds N,
# --rev REV (time that commit, exported from git, instead of the work tree),
# --sets 'NAME ...' (only these sets of the plan; results go to the data directory).
# Environment: KIV_BENCH_DATA (corpus and scratch, default ${TMPDIR:-/tmp}/kiv-benchdata;
# never inside the repository), KIV (a kiv binary to time instead of building one), KIV_BENCH_BUILD (the build
# directory, default build-bench in the repository).
# Not part of the test suite. See bench/README.md.
set -euo pipefail

started=$(date +%s)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
mode=full
rev=""
only=""
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) mode=quick ;;
    --rounds) pass+=(--rounds "$2"); shift ;;
    --rev) rev=$2; shift ;;
    --no-instructions) pass+=(--no-instructions) ;;
    --all-instructions) pass+=(--all-instructions) ;;
    --no-cold) pass+=(--no-cold) ;;
    --cold-rounds) pass+=(--cold-rounds "$2"); shift ;;
    --sets) only=$2; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
data=${KIV_BENCH_DATA:-${TMPDIR:-/tmp}/kiv-benchdata}
case "$(realpath -m "$data")/" in
  "$(realpath "$repo")"/*) echo "the data directory must be outside the repository" >&2; exit 2 ;;
esac
mkdir -p "$data"

if [ "$mode" = quick ]; then
  sets=(q_mid q_tiny3k q_tiny6k q_tiny10k q_big
        q_tiny3k-same q_tiny6k-same q_tiny10k-same q_tiny3k-random q_tiny6k-random
        q_tiny10k-random q_tiny3k-streamed q_tiny100k)
  results=$data/results-quick.md
  plot=$data/entries-quick.png
  command="bash bench/run.sh --quick"
else
  sets=(mid tiny30k tiny60k tiny100k big
        tiny30k-same tiny60k-same tiny100k-same tiny30k-random tiny60k-random
        tiny100k-random tiny30k-streamed tiny1m)
  results=$here/results.md
  plot=$here/entries.png
  command="bash bench/run.sh"
fi
if [ -n "$only" ]; then
  # Some sets only: made (with the sets they come from) and timed, and the results kept in
  # the data directory, since they are not a whole run.
  read -r -a sets <<<"$only"
  results=$data/results-$mode-sets.md
  plot=$data/entries-$mode-sets.png
  command="$command --sets '$only'"
fi
bash "$here/install.sh"

if [ -n "$rev" ]; then
  # A committed revision, exported from git and built apart from the work tree, so that the
  # figures belong to that commit whatever is being edited meanwhile.
  short=$(git -C "$repo" rev-parse --short "$rev^{commit}")
  tree=$data/rev/src-$short
  if [ ! -x "$data/rev/build-$short/kiv" ]; then
    rm -rf "$data/rev" && mkdir -p "$tree"  # only the latest revision is kept
    git -C "$repo" archive "$short" | tar -x -C "$tree"
    cmake -S "$tree" -B "$data/rev/build-$short" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$data/rev/build-$short" -j4 --target kiv >/dev/null
  fi
  KIV=$data/rev/build-$short/kiv
  revision="commit $short exported with git archive; src/ last changed in $(git -C "$repo" \
    log -1 --format='%h "%s"' "$short" -- src CMakeLists.txt)"
  command="$command --rev $rev"
elif [ -z "${KIV:-}" ]; then
  revision="$(git -C "$repo" log -1 --format='%h' 2>/dev/null || echo unknown)"
  revision="HEAD $revision; src/ last changed in $(git -C "$repo" log -1 --format='%h "%s"' \
    -- src CMakeLists.txt 2>/dev/null || echo '?')"
  [ -z "$(git -C "$repo" status --porcelain -- src CMakeLists.txt 2>/dev/null)" ] ||
    revision="$revision, with uncommitted changes in src/"
  build=${KIV_BENCH_BUILD:-$repo/build-bench}
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j4 --target kiv >/dev/null
  KIV=$build/kiv
else
  revision="given binary $KIV"
fi
cc -O2 -o "$data/rwloop" "$here/rwloop.c"

[ ${#pass[@]} -gt 0 ] && command="$command ${pass[*]}"

python3 "$here/corpus.py" "$data" "${sets[@]}"
python3 "$here/measure.py" --mode "$mode" --data "$data" --kiv "$KIV" \
  --rwloop "$data/rwloop" --results "$results" --plot "$plot" --started "$started" \
  --command "$command" --revision "$revision" --sets "$only" ${pass[@]+"${pass[@]}"}
echo "results: $results"
echo "plot: $plot"
