#!/usr/bin/env bash
# Builds kiv and runs its main job on the sample archives: for every file of the first
# archive, the smaller of its two stored copies goes into build/merged.zip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --build-only
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target kiv >/dev/null
echo "\$ build/kiv /y samples/site-zip.zip samples/site-7z.zip build/merged.zip"
build/kiv /y samples/site-zip.zip samples/site-7z.zip build/merged.zip
ls -l samples/site-zip.zip samples/site-7z.zip build/merged.zip
