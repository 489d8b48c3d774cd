#!/usr/bin/env bash
# The benchmark of /t: on the 3,000-file set (mid; q_mid, 300 files, with --quick), times
#   kiv /t A B out     every copy tested before it is written
#   kiv A B out        the same run without /t
#   decode_floor       the decoding floor: the chosen copies of the output decoded and checked,
#                      nothing else, with all cores and with one thread (bench/decode_floor.cc)
#   unzip -tq out      Info-ZIP's test of the same output
# and prints a table of median wall times with /t against the floor.
# Usage: bash bench/tested.sh [--quick] [--rounds N]
# Environment: KIV_BENCH_DATA (corpus, default ${TMPDIR:-/tmp}/kiv-benchdata), KIV (a kiv binary to time
# instead of building one), KIV_BENCH_BUILD (build directory, default build-bench).
# Not part of the test suite. See bench/README.md.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
set_name=mid
rounds=11
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) set_name=q_mid; rounds=3 ;;
    --rounds) rounds=$2; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
data=${KIV_BENCH_DATA:-${TMPDIR:-/tmp}/kiv-benchdata}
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
c++ -O2 -std=c++20 -o "$data/decode_floor" "$here/decode_floor.cc" -ldeflate -lz -pthread
python3 "$here/corpus.py" "$data" "$set_name"
python3 "$here/tested.py" --data "$data" --set "$set_name" --kiv "$KIV" \
  --floor "$data/decode_floor" --rounds "$rounds"
