#!/usr/bin/env bash
# One group of the suite under Wine, where every process start costs:
#   gtest_group.sh WINE_RUN EXE GROUP FILTER [isolated]
# Runs the cases FILTER selects in one Wine process and writes
# gtest-results/GROUP.xml; with "isolated" it runs each case in a process of
# its own (module load and unload, DllMain, registration, COM and the process
# counts need a fresh one) and writes gtest-results/GROUP/CASE.xml. Paths are
# relative to the working directory (the build folder): the Windows program
# takes no Unix path. The output of each process is kept beside its results,
# so that a case that crashed or hung can still be named.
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

rm -rf "${OUT:?}/$GROUP" "$OUT/$GROUP.xml" "$OUT/$GROUP.log"
mkdir -p "$OUT"

# run_cases NAME FILTER: one process; its answer, or 1 when it wrote no results.
run_cases() {
  local name=$1 filter=$2
  "$WINE_RUN" "$EXE" --gtest_filter="$filter" --gtest_output="xml:$OUT/$name.xml" 2>&1 |
    tr -d '\r' | tee "$OUT/$name.log"
  local rc=${PIPESTATUS[0]}
  if [[ $rc -eq 0 && ! -s "$OUT/$name.xml" ]]; then
    echo "*** $name: the test program wrote no results"
    rc=1
  fi
  return "$rc"
}

if [[ $MODE != isolated ]]; then
  run_cases "$GROUP" "$FILTER"
  exit $?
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
mkdir -p "$OUT/$GROUP"
failed=0
for c in "${CASES[@]}"; do
  run_cases "$GROUP/${c//\//_}" "$c" || failed=$((failed + 1))
done
echo "[ group    ] $GROUP: ${#CASES[@]} cases, one process each, $failed failed"
[[ $failed -eq 0 ]]
