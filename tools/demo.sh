#!/usr/bin/env bash
# The demo: builds both deliverables, registers them under Wine with regsvr32
# and plays a short scene through the real COM runtime with each, printing
# what the gamepad received.
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=tools/common.sh
source "$ROOT/tools/common.sh"

qv_install_missing || exit 1
qv_wine_prefix || exit 1
# Only what the demo runs: the deliverable and the host of each width.
for bits in 64 32; do
  echo "=== building win$bits"
  qv_build "win$bits" "rumblefx$bits" rumblehost || exit 1
done

rc=0
for bits in 64 32; do
  dll="$ROOT/build/win$bits/exports/rumblefx$bits.dll"
  # A 32-bit DLL is registered by the 32-bit regsvr32, in the 32-bit view.
  regsvr=regsvr32
  [[ $bits == 32 ]] && regsvr='C:\windows\syswow64\regsvr32.exe'
  echo
  echo "=== regsvr32 rumblefx$bits.dll"
  wine "$regsvr" /s "$dll" || { echo "registration failed"; rc=1; continue; }
  echo "=== the scene through rumblefx$bits"
  wine "$ROOT/build/win$bits/tools/rumblehost.exe" --bits "$bits" || rc=1
done
qv_wine_stop
exit $rc
