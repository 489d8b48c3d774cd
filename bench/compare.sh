#!/usr/bin/env bash
# Runs two kiv binaries on every pair of the benchmark corpus (and on any further A/B pairs
# given as directories holding A.zip and B.zip), in all four modes, with and without /t, and
# in both argument orders, and compares their outputs, tables and exit statuses byte for
# byte. For showing that a change leaves every output as it was.
#   bash bench/compare.sh OLD_KIV NEW_KIV [pair-dir ...]
# Environment: KIV_BENCH_DATA (the corpus, default ${TMPDIR:-/tmp}/kiv-benchdata),
# KIV_COMPARE_TESTED=0 (leave out the runs with /t, which take most of the time).
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,7p' "$0"; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
shift 2
data=${KIV_BENCH_DATA:-${TMPDIR:-/tmp}/kiv-benchdata}
pairs=("$@")
for d in "$data"/*/; do
  [ -f "$d/A.zip" ] && [ -f "$d/B.zip" ] && pairs+=("$d")
done
[ ${#pairs[@]} -gt 0 ] || { echo "no pairs found in $data" >&2; exit 2; }

work=$(mktemp -d "$data/compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
differ=0
runs=0
for pair in "${pairs[@]}"; do
  for order in AB BA; do
    first=$pair/${order:0:1}.zip
    second=$pair/${order:1:1}.zip
    for mode in "" /or /and /sub; do
      for tested in "" /t; do
        [ -n "$tested" ] && [ "${KIV_COMPARE_TESTED:-1}" = 0 ] && continue
        for which in old new; do
          bin=$old
          [ $which = new ] && bin=$new
          set +e
          "$bin" /y $mode $tested "$first" "$second" "$work/$which.zip" \
            >"$work/$which.out" 2>"$work/$which.err"
          echo $? >"$work/$which.status"
          set -e
        done
        runs=$((runs + 1))
        for part in zip out err status; do
          if ! cmp -s "$work/old.$part" "$work/new.$part"; then
            echo "differs: $pair $order ${mode:-default} ${tested:-untested} ($part)"
            differ=$((differ + 1))
          fi
        done
        rm -f "$work"/old.* "$work"/new.*
      done
    done
  done
done
echo "$runs runs compared, $differ differences"
[ $differ -eq 0 ]
