#!/usr/bin/env bash
# Registration with the system's own tool under Wine:
#   regsvr32_e2e.sh WINE_RUN DLL BITS
# WINE_RUN is the build's wine-run.sh (it sets the prefix); DLL the deliverable.
# regsvr32 registers (a 32-bit DLL through the 32-bit regsvr32 of SysWOW64),
# the three entries stand in the view of the DLL's width, regsvr32 /u removes
# them, and the debugger output shows the one "regtrace: " line.
set -u -o pipefail

WINE_RUN=$1
DLL=$2
BITS=$3

case $BITS in
  64) CLSID='{6B1D3E72-4A95-4C08-9E2F-D37A51C80B46}'; REGSVR='regsvr32'; VIEW='/reg:64' ;;
  32) CLSID='{6B1D3E72-4A95-4C08-9E2F-E8C4F2961D35}'; REGSVR='C:\windows\syswow64\regsvr32.exe'; VIEW='/reg:32' ;;
  *) echo "usage: $0 WINE_RUN DLL 32|64" >&2; exit 2 ;;
esac
CLASS_KEY="HKCR\\CLSID\\$CLSID"
INPROC_KEY="$CLASS_KEY\\InProcServer32"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# reg.exe prints CRLF lines; the key path and the value names stand as given.
reg_query() { WINEDEBUG=-all "$WINE_RUN" reg query "$@" 2>/dev/null | tr -d '\r'; }

# A registration that stood before (the demo's, say) is put back at the end.
prior=$(reg_query "$INPROC_KEY" "$VIEW" | sed -n -E 's/^    \(Default\)    REG_SZ    (.*)$/\1/p')
restore_prior() {
  [[ -n $prior ]] || return 0
  WINEDEBUG=-all "$WINE_RUN" reg add "$INPROC_KEY" /ve /t REG_SZ /d "$prior" /f "$VIEW" >/dev/null 2>&1
  WINEDEBUG=-all "$WINE_RUN" reg add "$INPROC_KEY" /v ThreadingModel /t REG_SZ /d Both /f "$VIEW" >/dev/null 2>&1
}
trap restore_prior EXIT

# The Windows form of the DLL's path, as the loader reports it to the module.
dll_win=$(WINEDEBUG=-all "$WINE_RUN" winepath -w "$DLL" 2>/dev/null | tr -d '\r')
[[ -n $dll_win ]] || fail "winepath gave no Windows path for $DLL"

WINEDEBUG=-all "$WINE_RUN" "$REGSVR" /s "$DLL"
rc=$?
[[ $rc -eq 0 ]] || fail "regsvr32 answered $rc"

out=$(reg_query "$CLASS_KEY" "$VIEW")
[[ $? -eq 0 ]] || fail "class key $CLASS_KEY missing after registration"
values=$(grep -c -E '^    [^ ].*REG_' <<<"$out")
[[ $values -eq 0 ]] || fail "class key holds $values values, none expected: $out"

out=$(reg_query "$INPROC_KEY" "$VIEW")
[[ $? -eq 0 ]] || fail "$INPROC_KEY missing after registration"
default=$(sed -n -E 's/^    \(Default\)    REG_SZ    (.*)$/\1/p' <<<"$out")
model=$(sed -n -E 's/^    ThreadingModel    REG_SZ    (.*)$/\1/p' <<<"$out")
[[ ${default,,} == "${dll_win,,}" ]] || fail "default value '$default', expected '$dll_win'"
[[ $model == Both ]] || fail "ThreadingModel '$model', expected 'Both'"
values=$(grep -c -E '^    [^ ].*REG_' <<<"$out")
[[ $values -eq 2 ]] || fail "InProcServer32 holds $values values, expected 2: $out"

# Wine shows each OutputDebugStringA call as one trace line with the text in
# C escapes; the pieces joined are what a debugger shows.
trace=$(WINEDEBUG=+debugstr "$WINE_RUN" "$REGSVR" /u /s "$DLL" 2>&1 >/dev/null)
rc=$?
[[ $rc -eq 0 ]] || fail "regsvr32 /u answered $rc"
shown=$(sed -n -E 's/^.*:debugstr:OutputDebugStringA "(.*)"\r?$/\1/p' <<<"$trace" | tr -d '\n')
shown=$(printf '%b' "$shown")
want="regtrace: CLSID\\$CLSID"
count=$(grep -c -x -F "$want" <<<"$shown")
[[ $count -eq 1 ]] || fail "debugger output shows '$want' $count times; it shows: $shown"

reg_query "$INPROC_KEY" "$VIEW" >/dev/null && fail "$INPROC_KEY still there after regsvr32 /u"
reg_query "$CLASS_KEY" "$VIEW" >/dev/null && fail "$CLASS_KEY still there after regsvr32 /u"

if [[ $failures -ne 0 ]]; then
  echo "regsvr32 rumblefx$BITS: $failures failure(s)"
  exit 1
fi
echo "regsvr32 rumblefx$BITS: registered, entries checked, unregistered, regtrace line shown"
