#!/usr/bin/env bash
# One group of the suite under Wine, where every process start costs:
#   gtest_group.sh WINE_RUN EXE GROUP FILTER [isolated]
# Runs the cases FILTER selects in one Wine process; with "isolated" each case
# in a process of its own (module load and unload, DllMain, registration, COM
# and the process counts need a fresh one). Results go to
# gtest-results/GROUP/, one .xml and one .log per process, relative to the
# working directory (the build folder): the Windows program takes no Unix
# path. When a shared process dies in a case, that case is named from the log
# and the cases it did not reach run on in a new process.
set -u -o pipefail

if [[ $# -lt 4 ]]; then
  echo "usage: $0 WINE_RUN EXE GROUP FILTER [isolated]" >&2
  exit 2
fi
WINE_RUN=$1
EXE=$2
GROUP=$3
FILTER=$4
MODE=${5:-shared}
OUT=gtest-results

rm -rf "${OUT:?}/$GROUP"
mkdir -p "$OUT/$GROUP"

# run_cases NAME FILTER: one process; its answer, or 1 when it wrote no results.
run_cases() {
  local name=$1 filter=$2
  "$WINE_RUN" "$EXE" --gtest_filter="$filter" --gtest_output="xml:$OUT/$GROUP/$name.xml" 2>&1 |
    tr -d '\r' | tee "$OUT/$GROUP/$name.log"
  local rc=${PIPESTATUS[0]}
  if [[ $rc -eq 0 && ! -s "$OUT/$GROUP/$name.xml" ]]; then
    echo "*** $GROUP: the test program wrote no results"
    rc=1
  fi
  return "$rc"
}

if [[ $MODE != isolated ]]; then
  rc=0
  filter=$FILTER
  for part in 1 2 3 4 5 6 7 8; do
    run_cases "part$part" "$filter" && exit "$rc"
    rc=1
    [[ -s "$OUT/$GROUP/part$part.xml" ]] && exit 1  # it ended: failed cases
    # The cases this process began (the last of them died) are left out.
    begun=$(sed -n -E 's/^\[ RUN      \] (\S+)$/\1/p' "$OUT/$GROUP/part$part.log" | paste -sd: -)
    [[ -z "$begun" ]] && exit 1
    echo "*** $GROUP: the process died in ${begun##*:}; the rest runs in a new one"
    if [[ $filter == *-* ]]; then filter="$filter:$begun"; else filter="$filter-$begun"; fi
  done
  exit 1
fi

# "Suite." lines, then "  Case" lines (a parameter's note after '#').
LIST=$("$WINE_RUN" "$EXE" --gtest_list_tests --gtest_filter="$FILTER" 2>&1 | tr -d '\r')
rc=$?
if [[ $rc -ne 0 ]]; then
  printf '%s\n' "$LIST"
  echo "*** $GROUP: listing the cases failed"
  exit 1
fi
mapfile -t CASES < <(awk '/^[^ ]/ { suite = $1 } /^  [^ ]/ { print suite $1 }' <<<"$LIST")
failed=0
for c in "${CASES[@]}"; do
  run_cases "${c//\//_}" "$c" || failed=$((failed + 1))
done
echo "[ group    ] $GROUP: ${#CASES[@]} cases, one process each, $failed failed"
[[ $failed -eq 0 ]]
