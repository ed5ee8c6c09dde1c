#!/usr/bin/env bash
# Builds every configuration and runs every test:
#   native, native-asan (ASan + UBSan, and the fuzz run), native-tsan,
#   win64 under wine64 and win32 under wine32.
# On a fresh Debian 12 machine run as root: it installs what is missing first.
# Exits non-zero on any failure; the last line is the overall summary.
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=tools/common.sh
source "$ROOT/tools/common.sh"

qv_install_missing || exit 1
qv_wine_prefix || exit 1

CONFIGS=(native native-asan native-tsan win64 win32)
JOBS=$(nproc)
declare -i TOTAL_PASS=0 TOTAL_FAIL=0
FAILED_CONFIGS=()
SUMMARY=()

for cfg in "${CONFIGS[@]}"; do
  echo "=== configure and build: $cfg"
  if ! qv_build "$cfg"; then
    echo "*** build failed: $cfg"
    FAILED_CONFIGS+=("$cfg (build)")
    TOTAL_FAIL+=1
    continue
  fi
done

run_ctest() {
  local cfg=$1 log="$ROOT/build/$1/ctest.log"
  echo "=== tests: $cfg"
  ctest --test-dir "$ROOT/build/$cfg" -j "$JOBS" --output-on-failure --timeout 300 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line total failed
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  failed=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  if [[ -z "$line" ]]; then
    total=0; failed=1
  fi
  TOTAL_PASS+=$((total - failed))
  TOTAL_FAIL+=$failed
  SUMMARY+=("$cfg: $((total - failed)) passed, $failed failed")
  if [[ $rc -ne 0 || $failed -ne 0 || $total -eq 0 ]]; then
    FAILED_CONFIGS+=("$cfg")
  fi
}

for cfg in "${CONFIGS[@]}"; do
  [[ -d "$ROOT/build/$cfg" ]] && [[ ! " ${FAILED_CONFIGS[*]} " =~ " $cfg (build) " ]] || continue
  run_ctest "$cfg"
done

if [[ -x "$ROOT/tools/fuzz-run.sh" ]]; then
  echo "=== fuzz run"
  if bash "$ROOT/tools/fuzz-run.sh"; then
    TOTAL_PASS+=1; SUMMARY+=("fuzz: 1 passed, 0 failed")
  else
    TOTAL_FAIL+=1; SUMMARY+=("fuzz: 0 passed, 1 failed"); FAILED_CONFIGS+=("fuzz")
  fi
fi

qv_wine_stop
echo
echo "=== summary"
printf '%s\n' "${SUMMARY[@]}"
if [[ ${#FAILED_CONFIGS[@]} -ne 0 ]]; then
  echo "failed: ${FAILED_CONFIGS[*]}"
fi
echo "${TOTAL_PASS} passed, ${TOTAL_FAIL} failed"
[[ ${#FAILED_CONFIGS[@]} -eq 0 && $TOTAL_FAIL -eq 0 ]]
