#!/usr/bin/env bash
# Builds the fuzz driver over kiv's sources (the library in src/library/ and the program in
# src/program/ but its main.cc) into build-fuzz/:
#   kiv_fuzz         AFL++-instrumented, with AddressSanitizer and UndefinedBehaviorSanitizer
#   kiv_fuzz_cmplog  comparison-logging build for afl-fuzz -c, without sanitizers
# Usage: fuzz/build.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-fuzz}
mkdir -p "$out"

if ! command -v afl-clang-fast++ >/dev/null 2>&1 || ! command -v cmake >/dev/null 2>&1; then
  bash scripts/install-deps.sh afl++ clang
fi

sources=(fuzz/fuzz_driver.cc src/library/*.cc)
for f in src/program/*.cc; do
  [ "$f" = src/program/main.cc ] || sources+=("$f")
done
# The same warnings as the CMake build, taken from its list.
warning_flags=$(cmake -P cmake/print-warnings.cmake)
read -r -a warnings <<<"$warning_flags"
if [ ${#warnings[@]} -eq 0 ]; then
  echo "fuzz/build.sh: no warning flags from cmake/print-warnings.cmake" >&2
  exit 1
fi
version=$(cmake -P cmake/print-version.cmake)
common=(-std=c++20 -g -O1 -fno-omit-frame-pointer -D_FILE_OFFSET_BITS=64
        "-DKIV_VERSION=\"$version\"" -Isrc/library -Isrc/program "${warnings[@]}" -Werror)
# The decoders that /t links, as the CMake build links them.
libraries=(-lz -ldeflate -lbz2 -llzma -lzstd -pthread)
# The sanitizer flags are given here rather than through AFL_USE_ASAN/AFL_USE_UBSAN so that
# undefined behaviour is reported in words (AFL_USE_UBSAN traps without a message).
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=all)

export AFL_QUIET=1
build() {
  local target=$1
  shift
  # Compile each file on its own, in parallel, then link.
  local objects=() pids=()
  mkdir -p "$out/obj-$target"
  for s in "${sources[@]}"; do
    local o="$out/obj-$target/$(basename "${s%.cc}").o"
    objects+=("$o")
    afl-clang-fast++ "${common[@]}" "$@" -c "$s" -o "$o" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  afl-clang-fast++ "${common[@]}" "$@" "${objects[@]}" "${libraries[@]}" -o "$out/$target"
}

build kiv_fuzz "${sanitize[@]}"
AFL_LLVM_CMPLOG=1 build kiv_fuzz_cmplog
echo "built $out/kiv_fuzz $out/kiv_fuzz_cmplog"
