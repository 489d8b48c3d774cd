#!/usr/bin/env bash
# Installs what building and testing kiv needs, when it is missing: compilers and CMake;
# GoogleTest and zlib headers for the tests; the real ZIP tools the tests use as readers and
# producers. With --build-only, just what building needs. Further arguments are packages to
# install as well (the benchmark's installer passes those it found missing). Needs root (or
# sudo) and Debian's package registry the first time only.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }
header() { [ -e "/usr/include/$1" ]; }

have cc || need+=(gcc)
have g++ || need+=(g++)
have cmake || need+=(cmake)
have make || need+=(make)
if [ "${1:-}" = "--build-only" ]; then
  shift
else
  header gtest/gtest.h || need+=(libgtest-dev)
  header zlib.h || need+=(zlib1g-dev)
  have unzip || need+=(unzip)
  have zip || need+=(zip)
  have 7z || need+=(p7zip-full)
  have bsdtar || need+=(libarchive-tools)
  have python3 || need+=(python3)
  have jar || need+=(default-jdk-headless)
  # prlimit (file-size limits) and setpriv (a run as another user and group) for the tests
  { have prlimit && have setpriv; } || need+=(util-linux)
fi
need+=("$@")

[ ${#need[@]} -eq 0 ] && exit 0
echo "installing: ${need[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
