#!/usr/bin/env bash
# Builds kiv and runs every test: once in a normal build with warnings as errors, and once
# more under AddressSanitizer and UndefinedBehaviorSanitizer. Installs what the tests need
# first when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DKIV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== normal build (with the slow tests: an output past 4 GiB)"
KIV_SLOW_TESTS=1 run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build (address, undefined)"
run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON
