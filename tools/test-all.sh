#!/usr/bin/env bash
# Builds every configuration and runs every test:
#   native, native-asan (ASan + UBSan, and the fuzz run), native-tsan,
#   win64 under wine64 and win32 under wine32.
# On a fresh Debian 12 machine run as root: it installs what is missing first.
# The native configurations are built and run before Wine is touched, so a
# Wine problem hides no native result; the Windows builds and the fuzz run
# overlap the native tests, and each bitness runs under a prefix of its own
# (build/wineprefix-win64, build/wineprefix-win32), side by side.
# Exits non-zero on any failure; the last line is the overall summary, whose
# counts are test cases (tools/test-counts.py).
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=tools/common.sh
source "$ROOT/tools/common.sh"

NATIVE=(native native-asan native-tsan)
WINDOWS=(win64 win32)
JOBS=$(nproc)
declare -i TOTAL_PASS=0 TOTAL_FAIL=0
SUMMARY=()   # one line per configuration
PROBLEMS=()  # a failed build, prefix or fuzz run, and every failed case
TIMES=()
T_START=$(date +%s)

# timed NAME START: notes how long the phase begun at START took.
timed() {
  TIMES+=("$(printf '%-16s %4d s' "$1" $(($(date +%s) - $2)))")
}

# build_bg CONFIG: builds in the background into build/CONFIG.build.log;
# build/CONFIG.build.rc holds the answer once it is done.
build_bg() {
  local cfg=$1
  rm -f "$ROOT/build/$cfg.build.rc"
  ( local s=$SECONDS
    qv_build "$cfg" >"$ROOT/build/$cfg.build.log" 2>&1
    local rc=$?
    echo "$cfg: build took $((SECONDS - s)) s" >>"$ROOT/build/$cfg.build.log"
    echo "$rc" >"$ROOT/build/$cfg.build.rc" ) &
}

# built CONFIG: shows the build's output and tells whether it succeeded.
built() {
  local cfg=$1
  echo "=== build: $cfg"
  cat "$ROOT/build/$cfg.build.log"
  if [[ "$(cat "$ROOT/build/$cfg.build.rc" 2>/dev/null)" != 0 ]]; then
    PROBLEMS+=("build failed: $cfg")
    SUMMARY+=("$cfg: build failed")
    TOTAL_FAIL+=1
    return 1
  fi
}

# ctest_bg CONFIG [VAR=VALUE...]: runs CONFIG's tests in the background into
# build/CONFIG/ctest.log and build/CONFIG/ctest-junit.xml.
ctest_bg() {
  local cfg=$1
  shift
  rm -rf "$ROOT/build/$cfg/gtest-results" "$ROOT/build/$cfg/ctest-junit.xml" "$ROOT/build/$cfg/call-failures.txt"
  ( local s=$SECONDS
    env "$@" ctest --test-dir "$ROOT/build/$cfg" -j "$JOBS" --output-on-failure --timeout 300 \
      --output-junit "$ROOT/build/$cfg/ctest-junit.xml" >"$ROOT/build/$cfg/ctest.log" 2>&1
    # The call failure sweep leaves its line beside the log: a passing test's
    # output is not in it.
    [[ -f "$ROOT/build/$cfg/call-failures.txt" ]] && cat "$ROOT/build/$cfg/call-failures.txt" >>"$ROOT/build/$cfg/ctest.log"
    echo "$cfg: tests took $((SECONDS - s)) s" >>"$ROOT/build/$cfg/ctest.log" ) &
}

# counted CONFIG: shows the run's output and adds its cases to the totals.
counted() {
  local cfg=$1 counts line passed failed
  echo "=== tests: $cfg"
  cat "$ROOT/build/$cfg/ctest.log"
  counts=$(python3 "$ROOT/tools/test-counts.py" "$cfg" "$ROOT/build/$cfg" "$ROOT/build/$cfg/ctest-junit.xml")
  line=$(head -1 <<<"$counts")
  passed=$(sed -n -E 's/^[^:]*: ([0-9]+) passed.*/\1/p' <<<"$line")
  failed=$(sed -n -E 's/.* ([0-9]+) failed$/\1/p' <<<"$line")
  if [[ -z "$passed" || -z "$failed" ]]; then
    passed=0 failed=1
    line="$cfg: 0 passed, 1 failed (no counts)"
  fi
  TOTAL_PASS+=$passed
  TOTAL_FAIL+=$failed
  SUMMARY+=("$line")
  while IFS= read -r l; do
    [[ -n "$l" ]] && PROBLEMS+=("$l")
  done < <(tail -n +2 <<<"$counts")
}

# ---- installation
T=$(date +%s)
qv_install_missing || exit 1
timed install "$T"
mkdir -p "$ROOT/build"

# ---- native: build, then run; meanwhile the Windows builds and the fuzz run
T=$(date +%s)
for cfg in "${NATIVE[@]}"; do build_bg "$cfg"; done
wait
timed "native builds" "$T"
NATIVE_OK=()
for cfg in "${NATIVE[@]}"; do
  built "$cfg" && NATIVE_OK+=("$cfg")
done

T_WINBUILD=$(date +%s)
for cfg in "${WINDOWS[@]}"; do build_bg "$cfg"; done

FUZZ_PID=
if [[ " ${NATIVE_OK[*]} " == *" native-asan "* ]]; then
  T_FUZZ=$(date +%s)
  ( bash "$ROOT/tools/fuzz-run.sh" >"$ROOT/build/fuzz.log" 2>&1
    echo $? >"$ROOT/build/fuzz.rc"
    echo "fuzz run took $(($(date +%s) - T_FUZZ)) s" >>"$ROOT/build/fuzz.log" ) &
  FUZZ_PID=$!
fi

T=$(date +%s)
CTEST_PIDS=()
for cfg in "${NATIVE_OK[@]}"; do
  ctest_bg "$cfg"
  CTEST_PIDS+=($!)
done
[[ ${#CTEST_PIDS[@]} -gt 0 ]] && wait "${CTEST_PIDS[@]}"
timed "native tests" "$T"
for cfg in "${NATIVE_OK[@]}"; do counted "$cfg"; done

# ---- Windows: wait for the builds, make the prefixes, run both bitnesses
T_WINBUILT=$T_WINBUILD
for cfg in "${WINDOWS[@]}"; do
  while [[ ! -f "$ROOT/build/$cfg.build.rc" ]]; do sleep 1; done
  t=$(stat -c %Y "$ROOT/build/$cfg.build.rc")
  [[ $t -gt $T_WINBUILT ]] && T_WINBUILT=$t
done
TIMES+=("$(printf '%-16s %4d s' "windows builds" $((T_WINBUILT - T_WINBUILD))) (beside the native tests)")
WINDOWS_OK=()
for cfg in "${WINDOWS[@]}"; do
  built "$cfg" && WINDOWS_OK+=("$cfg")
done

T=$(date +%s)
PREFIX_PIDS=()
for cfg in "${WINDOWS_OK[@]}"; do
  ( qv_wine_prefix "$ROOT/build/wineprefix-$cfg" ) >"$ROOT/build/wineprefix-$cfg.log" 2>&1 &
  PREFIX_PIDS+=($!)
done
READY=()
for i in "${!PREFIX_PIDS[@]}"; do
  cfg=${WINDOWS_OK[$i]}
  if wait "${PREFIX_PIDS[$i]}"; then
    READY+=("$cfg")
  else
    cat "$ROOT/build/wineprefix-$cfg.log"
    PROBLEMS+=("wine prefix failed: $cfg")
    SUMMARY+=("$cfg: the Wine prefix could not be made")
    TOTAL_FAIL+=1
  fi
done
timed "wine prefixes" "$T"

T=$(date +%s)
CTEST_PIDS=()
for cfg in "${READY[@]}"; do
  ctest_bg "$cfg" QV_WINEPREFIX="$ROOT/build/wineprefix-$cfg" WINEPREFIX="$ROOT/build/wineprefix-$cfg"
  CTEST_PIDS+=($!)
done
[[ ${#CTEST_PIDS[@]} -gt 0 ]] && wait "${CTEST_PIDS[@]}"
timed "wine tests" "$T"
for cfg in "${READY[@]}"; do
  counted "$cfg"
  qv_wine_stop "$ROOT/build/wineprefix-$cfg"
done

# ---- the fuzz run
if [[ -n "$FUZZ_PID" ]]; then
  wait "$FUZZ_PID"
  echo "=== fuzz run"
  cat "$ROOT/build/fuzz.log"
  TIMES+=("$(printf '%-16s %4d s' "fuzz run" "$(sed -n 's/^fuzz run took \([0-9]*\) s$/\1/p' "$ROOT/build/fuzz.log")") (beside the tests)")
  if [[ "$(cat "$ROOT/build/fuzz.rc" 2>/dev/null)" == 0 ]]; then
    TOTAL_PASS+=1
    SUMMARY+=("fuzz: 1 passed, 0 failed")
  else
    TOTAL_FAIL+=1
    SUMMARY+=("fuzz: 0 passed, 1 failed")
    PROBLEMS+=("fuzz run failed")
  fi
else
  TOTAL_FAIL+=1
  SUMMARY+=("fuzz: 0 passed, 1 failed")
  PROBLEMS+=("fuzz run failed: native-asan did not build")
fi
timed total "$T_START"

echo
echo "=== times"
printf '%s\n' "${TIMES[@]}"
echo "=== summary"
printf '%s\n' "${SUMMARY[@]}"
for cfg in native native-asan; do
  echo "$cfg: $(grep -h -m1 '^call failures:' "$ROOT/build/$cfg/ctest.log" 2>/dev/null || echo 'call failures: no line')"
done
[[ ${#PROBLEMS[@]} -gt 0 ]] && printf '%s\n' "${PROBLEMS[@]}"
echo "${TOTAL_PASS} passed, ${TOTAL_FAIL} failed"
[[ $TOTAL_FAIL -eq 0 ]]
