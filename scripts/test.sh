#!/usr/bin/env bash
# Builds kiv and runs every test: the static checks (scripts/lint.sh) first, then the suite in
# a normal g++ build with warnings as errors, in a portable clang++ build with warnings as
# errors (-DKIV_PORTABLE=ON: the POSIX.1-2008 fallback of every call outside it, and the word
# fold of the match hash, as on systems and processors without them), under AddressSanitizer
# and UndefinedBehaviorSanitizer, and under ThreadSanitizer; also checks what cmake --install
# puts under a prefix. Installs what the tests need first when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DKIV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${exclude:+-E "$exclude"}
}

# Installs build `dir` into a fresh prefix inside it and checks that exactly the program, the
# library (static and shared, its header, pkg-config file and CMake package) and the manual
# pages arrive there; then builds and runs the examples against what was installed.
check_install() {
  local dir=$1 prefix=$1/install-check
  rm -rf "$prefix"
  cmake --install "$dir" --prefix "$prefix" >/dev/null
  local found expected
  found=$(cd "$prefix" && find . \( -type f -o -type l \) | sort)
  expected=$'./bin/kiv\n./include/kiv.h\n./lib/cmake/kiv/kivConfig.cmake'
  expected+=$'\n./lib/cmake/kiv/kivConfigVersion.cmake\n./lib/libkiv.a\n./lib/libkiv.so'
  expected+=$'\n./lib/libkiv.so.1\n./lib/libkiv.so.1.0.0\n./lib/pkgconfig/kiv.pc'
  expected+=$'\n./share/man/man1/kiv.1\n./share/man/man3/kiv.3'
  if [ "$found" != "$expected" ]; then
    printf 'cmake --install put these files under the prefix:\n%s\nwanted:\n%s\n' \
      "$found" "$expected" >&2
    return 1
  fi
  [ -x "$prefix/bin/kiv" ] || { echo "installed bin/kiv is not executable" >&2; return 1; }
  cmp "$prefix/share/man/man1/kiv.1" doc/kiv.1
  cmp "$prefix/share/man/man3/kiv.3" doc/kiv.3
  cmp "$prefix/include/kiv.h" src/library/kiv.h
  echo "installed the program, the library and the manual pages"
  bash scripts/check-library.sh "$prefix" "$dir/kiv" "$dir/library-check"
  rm -rf "$prefix"
}

echo "== static checks"
bash scripts/lint.sh
echo "== normal build (with the slow tests: an output past 4 GiB)"
KIV_SLOW_TESTS=1 run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== install"
check_install build
echo "== clang build, portable (every call outside POSIX.1-2008 left out)"
run_suite build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKIV_PORTABLE=ON
echo "== sanitizer build (address, undefined)"
run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON
echo "== thread sanitizer build"
# ThreadSanitizer holds a signal's handler back until the call the signal arrived in has
# returned, and takes the file-size signal for itself: the tests of what one of them does at
# a given moment of a run cannot hold under it.
exclude='^(SignalAtQuestion\.NothingIsLeftAndTheStatusIsTheSignals|FileSizeLimit\.)' \
  run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE_THREAD=ON
