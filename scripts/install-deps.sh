#!/usr/bin/env bash
# Installs what building and testing kiv needs, when it is missing: compilers and CMake, and
# the decoders /t links (zlib, libdeflate, libbz2, liblzma, libzstd, and ISA-L's inflate, which
# the build uses where it finds it); clang, clang-tidy, clang-format and the man page tools
# for the second build and the static checks; GoogleTest for the tests; the real ZIP tools the
# tests use as readers and producers, Android's zipalign and apksigner, epubcheck, and the
# Zstandard and XZ tools. With --build-only, just what building needs; with --lint-only, what
# building and scripts/lint.sh need. Further arguments are packages to install as well (the
# benchmark's installer passes those it found missing). Needs root (or sudo) and Debian's
# package registry the first time only.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }
header() { [ -e "/usr/include/$1" ]; }

mode=all
case "${1:-}" in
  --build-only) mode=build; shift ;;
  --lint-only) mode=lint; shift ;;
esac

have cc || need+=(gcc)
have g++ || need+=(g++)
have cmake || need+=(cmake)
have make || need+=(make)
# The decoders of /t, which the build requires.
header zlib.h || need+=(zlib1g-dev)
header libdeflate.h || need+=(libdeflate-dev)
header bzlib.h || need+=(libbz2-dev)
header lzma.h || need+=(liblzma-dev)
header zstd.h || need+=(libzstd-dev)
# Optional for the build, which falls back on zlib without it, but /t streams large deflated
# copies 1.6 times as fast with it.
header isa-l/igzip_lib.h || need+=(libisal-dev)
if [ "$mode" != build ]; then
  have clang++ || need+=(clang)
  have clang-tidy || need+=(clang-tidy)
  have clang-format || need+=(clang-format)
  have groff || need+=(groff-base)
  have man || need+=(man-db)
fi
if [ "$mode" = all ]; then
  header gtest/gtest.h || need+=(libgtest-dev)
  have unzip || need+=(unzip)
  have zip || need+=(zip)
  have 7z || need+=(p7zip-full)
  have bsdtar || need+=(libarchive-tools)
  have python3 || need+=(python3)
  # The library's examples are built against it through pkg-config
  have pkg-config || need+=(pkg-config)
  have jar || need+=(default-jdk-headless)
  # Android's packaging tools, for the tests of packages and aligned archives, and the Java
  # runtime they, keytool and epubcheck (the EPUB validator) run on
  have zipalign || need+=(zipalign)
  have apksigner || need+=(apksigner)
  { have java && have keytool; } || need+=(default-jre-headless)
  have epubcheck || need+=(epubcheck)
  have go || need+=(golang-go)
  have file || need+=(file)
  # Real Zstandard and XZ producers for /t's tests: pzstd's frames, xz's concatenated streams
  have pzstd || need+=(zstd)
  have xz || need+=(xz-utils)
  # A document that LibreOffice wrote, for the tests of document formats
  [ -e /usr/share/libreoffice/smoketestdoc.sxw ] || need+=(libreoffice-smoketest-data)
  # prlimit (file-size and address-space limits), setpriv (a run as another user and group)
  # and taskset (a run on one core) for the tests
  { have prlimit && have setpriv && have taskset; } || need+=(util-linux)
fi
need+=("$@")

[ ${#need[@]} -eq 0 ] && exit 0
echo "installing: ${need[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
