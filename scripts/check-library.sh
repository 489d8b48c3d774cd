#!/usr/bin/env bash
# Checks the library as installed under PREFIX: builds the C example against it through
# pkg-config (shared and static) and through its CMake package, runs each on the sample
# archives, and runs the Python example through the shared library with ctypes; each output
# must be byte for byte what the program writes. Work files go to WORK, which it removes.
#   bash scripts/check-library.sh PREFIX KIV WORK
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(realpath "$1")
kiv=$(realpath "$2")
work=$3
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
trap 'rm -rf "$work"' EXIT

a=samples/site-zip.zip
b=samples/site-7z.zip
"$kiv" /q /y "$a" "$b" "$work/program.zip"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
check() {
  local label=$1 out=$2 printed=$3
  cmp "$work/program.zip" "$out" || { echo "$label: the output is not the program's" >&2; exit 1; }
  # One line per file of the table, then the counts.
  local lines
  lines=$(grep -c . "$printed")
  [ "$lines" -eq 11 ] || { echo "$label: printed $lines lines, not 11:" >&2; cat "$printed" >&2; exit 1; }
  echo "$label: the program's output, and the decisions of 10 files"
}

# shellcheck disable=SC2046  # pkg-config's words are meant to be split
cc -Wall -Werror examples/repack.c $(pkg-config --cflags --libs kiv) -Wl,-rpath,"$prefix/lib" \
  -o "$work/repack"
"$work/repack" "$a" "$b" "$work/shared.zip" >"$work/shared.txt"
check "C example, shared library through pkg-config" "$work/shared.zip" "$work/shared.txt"

# shellcheck disable=SC2046
cc -Wall -Werror -static-libgcc examples/repack.c $(pkg-config --cflags kiv) \
  "$prefix/lib/libkiv.a" $(pkg-config --static --libs-only-l --libs-only-other kiv | sed 's/-lkiv//') \
  -o "$work/repack-static"
"$work/repack-static" "$a" "$b" "$work/static.zip" >"$work/static.txt"
check "C example, static library through pkg-config" "$work/static.zip" "$work/static.txt"

cmake -S examples -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$work/cmake/repack_shared" "$a" "$b" "$work/cmake-shared.zip" \
  >"$work/cmake-shared.txt"
check "C example, shared library through find_package(kiv)" "$work/cmake-shared.zip" \
  "$work/cmake-shared.txt"
"$work/cmake/repack_static" "$a" "$b" "$work/cmake-static.zip" >"$work/cmake-static.txt"
check "C example, static library through find_package(kiv)" "$work/cmake-static.zip" \
  "$work/cmake-static.txt"

python3 examples/repack.py "$prefix/lib/libkiv.so.1" "$a" "$b" "$work/python.zip" \
  >"$work/python.txt"
check "Python example through ctypes" "$work/python.zip" "$work/python.txt"
cat "$work/python.txt"
