#!/usr/bin/env bash
# Installs what the benchmark needs when it is missing, from Debian's package registry: the
# compilers and CMake to build kiv, the real ZIP encoders that make the corpus (Info-ZIP
# zip, 7-Zip, Java's jar), the peers it times (libzip's zipmerge, Python 3), valgrind for
# instruction counts, strace for system-call counts, GNU time, and gnuplot for the plot.
# Needs root (or sudo) the first time only.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }

have zip || need+=(zip)
have unzip || need+=(unzip)
have 7z || need+=(p7zip-full)
have zipmerge || need+=(zipmerge)
have python3 || need+=(python3)
have valgrind || need+=(valgrind)
have callgrind_annotate || need+=(valgrind)
have strace || need+=(strace)
[ -x /usr/bin/time ] || need+=(time)
have gnuplot || need+=(gnuplot-nox)
have jar || need+=(default-jdk-headless)

# The project's installer adds the compilers and CMake when they are missing.
exec bash "$(dirname "$0")/../scripts/install-deps.sh" --build-only "${need[@]}"
