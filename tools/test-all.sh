#!/usr/bin/env bash
# Builds every configuration and runs every test:
#   native, native-asan (ASan + UBSan, and the fuzz run), native-tsan,
#   win64 under wine64 and win32 under wine32.
#
#   bash tools/test-all.sh [CONFIG...]
#
# CONFIG names the configurations to run (default: all five); the fuzz run
# goes with native-asan. QV_JOBS sets the jobs of each build and of each
# configuration's test run (default: every core).
# On a fresh Debian 12 machine run as root: it installs what is missing first.
# The native configurations are built and run before Wine is touched, so a
# Wine problem hides no native result; the Windows builds and the fuzz run
# overlap the native tests, and each bitness runs under a prefix of its own
# (build/wineprefix-win64, build/wineprefix-win32), side by side. Every
# background step has a deadline; one that passes it is ended and named.
# Exits non-zero on any failure; the last line is the overall summary, whose
# counts are test cases (tests/scripts/test-counts.py).
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=tools/common.sh
source "$ROOT/tools/common.sh"

ALL_NATIVE=(native native-asan native-tsan)
ALL_WINDOWS=(win64 win32)
NATIVE=()
WINDOWS=()
if [[ $# -eq 0 ]]; then
  NATIVE=("${ALL_NATIVE[@]}")
  WINDOWS=("${ALL_WINDOWS[@]}")
fi
for arg in "$@"; do
  case "$arg" in
    native | native-asan | native-tsan) [[ " ${NATIVE[*]} " == *" $arg "* ]] || NATIVE+=("$arg") ;;
    win64 | win32) [[ " ${WINDOWS[*]} " == *" $arg "* ]] || WINDOWS+=("$arg") ;;
    *)
      echo "usage: bash tools/test-all.sh [native|native-asan|native-tsan|win64|win32]..." >&2
      exit 2
      ;;
  esac
done
FUZZ=0
[[ " ${NATIVE[*]} " == *" native-asan "* ]] && FUZZ=1

JOBS=${QV_JOBS:-$(nproc)}
# Deadlines of the background steps, in seconds from each step's start.
DEADLINE_BUILD=1800
DEADLINE_TESTS=1800
DEADLINE_PREFIX=600
DEADLINE_FUZZ=600
declare -i TOTAL_PASS=0 TOTAL_FAIL=0
SUMMARY=()   # one line per configuration
PROBLEMS=()  # a failed build, prefix or fuzz run, a step past its deadline, and every failed case
TIMES=()
T_START=$(date +%s)
STEPS="$ROOT/build/steps"
declare -A STEP_PID STEP_START

# timed NAME START: notes how long the phase begun at START took.
timed() {
  TIMES+=("$(printf '%-16s %4d s' "$1" $(($(date +%s) - $2)))")
}

# kill_tree PID: ends PID and every process below it.
kill_tree() {
  local child
  kill -STOP "$1" 2>/dev/null
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null
}

# start_step NAME COMMAND...: runs COMMAND in the background as the step NAME;
# its exit status lands in build/steps/NAME.rc when it ends.
start_step() {
  local name=$1
  shift
  rm -f "$STEPS/$name.rc"
  STEP_START[$name]=$SECONDS
  ( "$@"
    echo $? >"$STEPS/$name.rc.part" && mv "$STEPS/$name.rc.part" "$STEPS/$name.rc" ) &
  STEP_PID[$name]=$!
}

# await_step NAME DEADLINE: waits for the step's result and answers its exit
# status. Past DEADLINE seconds from the step's start the step is ended,
# named, and the answer is 124.
await_step() {
  local name=$1 limit=$2
  while [[ ! -f "$STEPS/$name.rc" ]]; do
    if ((SECONDS - STEP_START[$name] >= limit)); then
      kill_tree "${STEP_PID[$name]}"
      wait "${STEP_PID[$name]}" 2>/dev/null
      echo "=== $name: no result within $limit s; ended"
      PROBLEMS+=("past its deadline of $limit s: $name")
      return 124
    fi
    sleep 1
  done
  wait "${STEP_PID[$name]}" 2>/dev/null
  return "$(cat "$STEPS/$name.rc")"
}

# build_log CONFIG: builds CONFIG into build/CONFIG.build.log.
build_log() {
  local cfg=$1 s=$SECONDS rc
  qv_build "$cfg" >"$ROOT/build/$cfg.build.log" 2>&1
  rc=$?
  echo "$cfg: build took $((SECONDS - s)) s" >>"$ROOT/build/$cfg.build.log"
  return "$rc"
}

# built CONFIG: waits for the build, shows its output and tells whether it
# succeeded.
built() {
  local cfg=$1 rc
  await_step "build $cfg" "$DEADLINE_BUILD"
  rc=$?
  echo "=== build: $cfg"
  cat "$ROOT/build/$cfg.build.log"
  if [[ $rc -ne 0 ]]; then
    PROBLEMS+=("build failed: $cfg")
    SUMMARY+=("$cfg: build failed")
    TOTAL_FAIL+=1
    return 1
  fi
}

# ctest_log CONFIG [VAR=VALUE...]: runs CONFIG's tests into build/CONFIG/ctest.log
# and build/CONFIG/ctest-junit.xml.
ctest_log() {
  local cfg=$1 s=$SECONDS
  shift
  rm -rf "$ROOT/build/$cfg/gtest-results" "$ROOT/build/$cfg/ctest-junit.xml" "$ROOT/build/$cfg/call-failures.txt"
  env "$@" ctest --test-dir "$ROOT/build/$cfg" -j "$JOBS" --output-on-failure --timeout 300 \
    --output-junit "$ROOT/build/$cfg/ctest-junit.xml" >"$ROOT/build/$cfg/ctest.log" 2>&1
  # The call failure sweep leaves its line beside the log: a passing test's
  # output is not in it.
  [[ -f "$ROOT/build/$cfg/call-failures.txt" ]] && cat "$ROOT/build/$cfg/call-failures.txt" >>"$ROOT/build/$cfg/ctest.log"
  echo "$cfg: tests took $((SECONDS - s)) s" >>"$ROOT/build/$cfg/ctest.log"
}

# counted CONFIG: waits for the run, shows its output and adds its cases to
# the totals.
counted() {
  local cfg=$1 counts line passed failed
  await_step "tests $cfg" "$DEADLINE_TESTS"
  echo "=== tests: $cfg"
  cat "$ROOT/build/$cfg/ctest.log"
  counts=$(python3 "$ROOT/tests/scripts/test-counts.py" "$cfg" "$ROOT/build/$cfg" "$ROOT/build/$cfg/ctest-junit.xml")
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

# fuzz_log: the bounded fuzz run into build/fuzz.log.
fuzz_log() {
  local s=$SECONDS rc
  bash "$ROOT/tools/fuzz-run.sh" >"$ROOT/build/fuzz.log" 2>&1
  rc=$?
  echo "fuzz run took $((SECONDS - s)) s" >>"$ROOT/build/fuzz.log"
  return "$rc"
}

# ---- installation
T=$(date +%s)
qv_install_missing || exit 1
timed install "$T"
mkdir -p "$ROOT/build" "$STEPS"

# ---- native: build, then run; meanwhile the Windows builds and the fuzz run
T=$(date +%s)
for cfg in "${NATIVE[@]}"; do start_step "build $cfg" build_log "$cfg"; done
NATIVE_OK=()
for cfg in "${NATIVE[@]}"; do
  built "$cfg" && NATIVE_OK+=("$cfg")
done
[[ ${#NATIVE[@]} -gt 0 ]] && timed "native builds" "$T"

T_WINBUILD=$(date +%s)
for cfg in "${WINDOWS[@]}"; do start_step "build $cfg" build_log "$cfg"; done

if [[ $FUZZ -eq 1 && " ${NATIVE_OK[*]} " == *" native-asan "* ]]; then
  start_step fuzz fuzz_log
fi

T=$(date +%s)
for cfg in "${NATIVE_OK[@]}"; do start_step "tests $cfg" ctest_log "$cfg"; done
for cfg in "${NATIVE_OK[@]}"; do counted "$cfg"; done
[[ ${#NATIVE_OK[@]} -gt 0 ]] && timed "native tests" "$T"

# ---- Windows: wait for the builds, make the prefixes, run both bitnesses
WINDOWS_OK=()
T_WINBUILT=$T_WINBUILD
for cfg in "${WINDOWS[@]}"; do
  built "$cfg" && WINDOWS_OK+=("$cfg")
  t=$(stat -c %Y "$STEPS/build $cfg.rc" 2>/dev/null || date +%s)
  [[ $t -gt $T_WINBUILT ]] && T_WINBUILT=$t
done
if [[ ${#WINDOWS[@]} -gt 0 ]]; then
  TIMES+=("$(printf '%-16s %4d s' "windows builds" $((T_WINBUILT - T_WINBUILD)))")
  [[ ${#NATIVE_OK[@]} -gt 0 ]] && TIMES[${#TIMES[@]} - 1]+=" (beside the native tests)"
fi

T=$(date +%s)
for cfg in "${WINDOWS_OK[@]}"; do
  start_step "prefix $cfg" qv_wine_prefix "$ROOT/build/wineprefix-$cfg" >"$ROOT/build/wineprefix-$cfg.log" 2>&1
done
READY=()
for cfg in "${WINDOWS_OK[@]}"; do
  if await_step "prefix $cfg" "$DEADLINE_PREFIX"; then
    READY+=("$cfg")
  else
    cat "$ROOT/build/wineprefix-$cfg.log"
    PROBLEMS+=("wine prefix failed: $cfg")
    SUMMARY+=("$cfg: the Wine prefix could not be made")
    TOTAL_FAIL+=1
  fi
done
[[ ${#WINDOWS_OK[@]} -gt 0 ]] && timed "wine prefixes" "$T"

T=$(date +%s)
for cfg in "${READY[@]}"; do
  start_step "tests $cfg" ctest_log "$cfg" QV_WINEPREFIX="$ROOT/build/wineprefix-$cfg" WINEPREFIX="$ROOT/build/wineprefix-$cfg"
done
for cfg in "${READY[@]}"; do
  counted "$cfg"
  qv_wine_stop "$ROOT/build/wineprefix-$cfg"
done
[[ ${#READY[@]} -gt 0 ]] && timed "wine tests" "$T"

# ---- the fuzz run
if [[ $FUZZ -eq 1 ]]; then
  if [[ -n "${STEP_PID[fuzz]:-}" ]]; then
    await_step fuzz "$DEADLINE_FUZZ"
    rc=$?
    echo "=== fuzz run"
    cat "$ROOT/build/fuzz.log"
    TIMES+=("$(printf '%-16s %4s s' "fuzz run" "$(sed -n 's/^fuzz run took \([0-9]*\) s$/\1/p' "$ROOT/build/fuzz.log")") (beside the tests)")
    if [[ $rc -eq 0 ]]; then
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
fi
timed total "$T_START"

echo
echo "=== times"
printf '%s\n' "${TIMES[@]}"
echo "=== summary"
printf '%s\n' "${SUMMARY[@]}"
# The call failure sweep's line, from each native configuration that ran it.
for cfg in "${NATIVE_OK[@]}"; do
  line=$(grep -h -m1 '^call failures:' "$ROOT/build/$cfg/ctest.log" 2>/dev/null) && echo "$cfg: $line"
done
[[ ${#PROBLEMS[@]} -gt 0 ]] && printf '%s\n' "${PROBLEMS[@]}"
echo "${TOTAL_PASS} passed, ${TOTAL_FAIL} failed"
[[ $TOTAL_FAIL -eq 0 ]]
