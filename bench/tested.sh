#!/usr/bin/env bash
# The benchmark of /t. On each timing set (tiny100k, mid, big from the corpus; large50, 50 files
# of 10 MiB, made here; with --quick q_tiny10k, q_mid, q_big, q_large5) it times
#   kiv /t A B out     every copy tested before it is written
#   kiv A B out        the same run without /t
#   decode_floor       the decoding floor: the chosen copies of the output decoded and checked,
#                      nothing else, with kiv's decoders on all cores and on one thread, and
#                      the largest entry alone on one core with libdeflate, zlib and ISA-L
#                      (bench/decode_floor.cc)
#   unzip -tq out      Info-ZIP's test of the same output (mid only)
# interleaved, and prints tables of median wall times with the targets. On each memory set
# (lzma30, zstd30; with --quick q_lzma8, q_zstd8), made here, it runs kiv /t on all cores, on
# one and under a 1 GiB address-space limit, and prints wall times, peak resident memory and
# the verdicts, which must be the same.
# Usage: bash bench/tested.sh [--quick] [--rounds N] [--sets 'NAME ...'] [--memory-sets 'NAME ...']
# Environment: KIV_BENCH_DATA (corpus, default ${TMPDIR:-/tmp}/kiv-benchdata; only read),
# KIV_BENCH_SCRATCH (outputs and the sets made here, default $KIV_BENCH_DATA/tested), KIV (a
# kiv binary to time instead of building one), KIV_BENCH_BUILD (build directory, default
# build-bench). Not part of the test suite. See bench/README.md.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
sets="tiny100k mid big large50"
memory_sets="lzma30 zstd30"
rounds=11
memory_rounds=3
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) sets="q_tiny10k q_mid q_big q_large5"; memory_sets="q_lzma8 q_zstd8"; rounds=3
             memory_rounds=1 ;;
    --rounds) rounds=$2; shift ;;
    --sets) sets=$2; shift ;;
    --memory-sets) memory_sets=$2; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
data=${KIV_BENCH_DATA:-${TMPDIR:-/tmp}/kiv-benchdata}
scratch=${KIV_BENCH_SCRATCH:-$data/tested}
for dir in "$data" "$scratch"; do
  case "$(realpath -m "$dir")/" in
    "$(realpath "$repo")"/*) echo "$dir must be outside the repository" >&2; exit 2 ;;
  esac
done
mkdir -p "$data" "$scratch"
bash "$here/install.sh"
# zstd for the Zstandard set, taskset and prlimit for the memory runs.
{ command -v zstd && command -v taskset && command -v prlimit; } >/dev/null ||
  bash "$repo/scripts/install-deps.sh" --build-only zstd util-linux
if [ -z "${KIV:-}" ]; then
  build=${KIV_BENCH_BUILD:-$repo/build-bench}
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j4 --target kiv >/dev/null
  KIV=$build/kiv
fi
isal=()
floor_libs=(-ldeflate -lz)
if [ -e /usr/include/isa-l/igzip_lib.h ]; then
  isal=(--isal)
  floor_libs+=(-lisal)
fi
c++ -O2 -std=c++20 -o "$scratch/decode_floor" "$here/decode_floor.cc" "${floor_libs[@]}" -pthread
corpus_sets=()
for name in $sets; do
  case "$name" in large50|q_large5) ;; *) corpus_sets+=("$name") ;; esac
done
[ ${#corpus_sets[@]} -eq 0 ] || python3 "$here/corpus.py" "$data" "${corpus_sets[@]}"
# shellcheck disable=SC2086  # the set lists are words
python3 "$here/tested.py" --data "$data" --scratch "$scratch" --kiv "$KIV" \
  --floor "$scratch/decode_floor" "${isal[@]}" --rounds "$rounds" \
  --memory-rounds "$memory_rounds" --sets $sets --memory-sets $memory_sets
