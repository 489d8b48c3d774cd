#!/usr/bin/env bash
# Line and branch coverage of src/ reached by a fuzz corpus: builds the driver with clang's
# source-based coverage into build-fuzz/coverage, replays every case and prints the report.
# Usage: fuzz/coverage.sh [case files or directories (default: the queues of the last run)]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-fuzz/coverage
rm -rf "$dir"
mkdir -p "$dir/profiles" "$dir/scratch"
sources=(fuzz/fuzz_driver.cc src/library/*.cc)
for f in src/program/*.cc; do [ "$f" = src/program/main.cc ] || sources+=("$f"); done
version=$(cmake -P cmake/print-version.cmake)
clang++ -std=c++20 -O0 -g -D_FILE_OFFSET_BITS=64 "-DKIV_VERSION=\"$version\"" -Isrc/library -Isrc/program \
  -fprofile-instr-generate -fcoverage-mapping "${sources[@]}" -o "$dir/kiv_fuzz_cov"

[ $# -gt 0 ] || set -- build-fuzz/findings/*/queue
# Each case runs twice when /dev/shm is another file system than /tmp: once beside /tmp and
# once across, as the fuzzing instances do, so that both ways of replacing A count.
scratches=("$dir/scratch")
shm=""
if [ -d /dev/shm ]; then
  shm=$(mktemp -d /dev/shm/kivfuzz-cov.XXXXXX)
  scratches+=("$shm")
fi
trap '[ -z "$shm" ] || rm -rf "$shm"' EXIT
count=0
while IFS= read -r case_file; do
  count=$((count + 1))
  for scratch in "${scratches[@]}"; do
    LLVM_PROFILE_FILE="$PWD/$dir/profiles/%p.profraw" KIV_FUZZ_SCRATCH="$scratch" \
      timeout 20 "$dir/kiv_fuzz_cov" "$case_file" >/dev/null 2>&1 || true
  done
done < <(find "$@" -type f \( -name 'id:*' -o -path 'fuzz/seeds/*' -o -name '*.fuzz' \) \
           ! -path '*/.state/*' | sort)
llvm-profdata-14 merge -sparse "$dir"/profiles/*.profraw -o "$dir/merged.profdata"
rm -rf "$dir/profiles"
echo "replayed $count cases"
src_files=(src/library/*.cc)
for f in src/program/*.cc; do [ "$f" = src/program/main.cc ] || src_files+=("$f"); done
llvm-cov-14 report "$dir/kiv_fuzz_cov" -instr-profile="$dir/merged.profdata" "${src_files[@]}"
echo "uncovered lines: llvm-cov-14 show $dir/kiv_fuzz_cov -instr-profile=$dir/merged.profdata src/library/FILE.cc"
