#!/usr/bin/env bash
# Installs what the benchmark needs when it is missing, from Debian's package registry: the
# compilers and CMake to build kiv, the two real ZIP encoders that make the corpus (Info-ZIP
# zip, 7-Zip), the peers it times (libzip's zipmerge, Python 3), valgrind for instruction
# counts, strace for system-call counts, GNU time, and gnuplot for the plot. Needs root (or
# sudo) the first time only.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }

have cc || need+=(gcc)
have g++ || need+=(g++)
have cmake || need+=(cmake)
have make || need+=(make)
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

[ ${#need[@]} -eq 0 ] && exit 0
echo "installing: ${need[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
