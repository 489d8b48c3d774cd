#!/usr/bin/env bash
# The kiv benchmark, in one command:
#   bash bench/run.sh            full run: about 3,000 files / 300 MB, 30,000, 60,000 and
#                                100,000 tiny files, four large files of about 2.4 GB in all;
#                                writes bench/results.md and bench/entries.png
#   bash bench/run.sh --quick    the same at a tenth of the size, 1-2 rounds, a few minutes;
#                                writes its table and plot into the data directory instead
# Options: --rounds N (every set), --no-instructions (skip the callgrind counts).
# Environment: KIV_BENCH_DATA (corpus and scratch, default /work/benchdata; never inside the
# repository), KIV (a kiv binary to time instead of building one), KIV_BENCH_BUILD (the build
# directory, default build-bench in the repository).
# Not part of the test suite. See bench/README.md.
set -euo pipefail

started=$(date +%s)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
mode=full
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) mode=quick ;;
    --rounds) pass+=(--rounds "$2"); shift ;;
    --no-instructions) pass+=(--no-instructions) ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
data=${KIV_BENCH_DATA:-/work/benchdata}
case "$(realpath -m "$data")/" in
  "$(realpath "$repo")"/*) echo "the data directory must be outside the repository" >&2; exit 2 ;;
esac
mkdir -p "$data"

bash "$here/install.sh"

if [ -z "${KIV:-}" ]; then
  build=${KIV_BENCH_BUILD:-$repo/build-bench}
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j4 --target kiv >/dev/null
  KIV=$build/kiv
fi
cc -O2 -o "$data/rwloop" "$here/rwloop.c"

if [ "$mode" = quick ]; then
  sets=(q_mid q_tiny3k q_tiny6k q_tiny10k q_big)
  results=$data/results-quick.md
  plot=$data/entries-quick.png
  command="bash bench/run.sh --quick"
else
  sets=(mid tiny30k tiny60k tiny100k big)
  results=$here/results.md
  plot=$here/entries.png
  command="bash bench/run.sh"
fi
[ ${#pass[@]} -gt 0 ] && command="$command ${pass[*]}"

python3 "$here/corpus.py" "$data" "${sets[@]}"
python3 "$here/measure.py" --mode "$mode" --data "$data" --kiv "$KIV" \
  --rwloop "$data/rwloop" --results "$results" --plot "$plot" --started "$started" \
  --command "$command" ${pass[@]+"${pass[@]}"}
echo "results: $results"
echo "plot: $plot"
