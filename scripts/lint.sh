#!/usr/bin/env bash
# Static checks, each of which fails the script on any finding:
#   clang-format  src/, tests/, fuzz/ and examples/ are formatted as .clang-format has them
#   clang-tidy    .clang-tidy's checks over src/ and the headers they include, and
#                 tests/.clang-tidy's (the bug-prone patterns) over tests/ and its support
#   groff, man    doc/kiv.1 and doc/kiv.3 render without a warning
# Installs the tools when they are missing, and the test suite's headers, which configuring
# the tests needs. Configures (without building) a clang build with the tests in build-lint/
# for its compile_commands.json. scripts/test.sh runs this as well.
set -euo pipefail
cd "$(dirname "$0")/.."

test_headers=()
[ -e /usr/include/gtest/gtest.h ] || test_headers+=(libgtest-dev)
[ -e /usr/include/zlib.h ] || test_headers+=(zlib1g-dev)
bash scripts/install-deps.sh --lint-only "${test_headers[@]}"
jobs=$(nproc 2>/dev/null || echo 2)
dir=build-lint

echo "== clang-format"
mapfile -t formatted < <(find src tests fuzz examples \( -name '*.h' -o -name '*.cc' \
  -o -name '*.c' \) -type f | sort)
clang-format --dry-run --Werror "${formatted[@]}"
echo "${#formatted[@]} files formatted as .clang-format has them"

echo "== clang-tidy"
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DKIV_TESTS=ON >/dev/null
# Each file is checked with the .clang-tidy nearest to it: the root's for src/, tests/'s for
# the tests. Each run ends with "N warnings generated." on standard error for the warnings it
# keeps quiet (in system headers and checks not enabled); only real findings are of interest.
tidied=(src/library/*.cc src/program/*.cc tests/*.cc tests/support/*.cc)
printf '%s\n' "${tidied[@]}" |
  xargs -P "$jobs" -n 1 clang-tidy -p "$dir" --quiet --warnings-as-errors='*' \
    2> >(grep -v -E '^[0-9]+ warnings? generated\.$' >&2)
echo "clang-tidy found nothing in ${#tidied[@]} files"

echo "== man page"
# Both print their warnings but end with status 0, so what they print decides.
for page in doc/kiv.1 doc/kiv.3; do
  warnings=$({
    groff -man -ww -z "$page"
    MANWIDTH=80 man --warnings -l "$page" >/dev/null
  } 2>&1 </dev/null)
  if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings" >&2
    exit 1
  fi
  echo "$page renders without warnings"
done
