#!/usr/bin/env bash
# The driver's figures: builds native, win64 and win32 and runs rumblebench
# through the COM runtime in each (natively for both deliverables, under Wine
# for each width): start latency, idle cost with 16 devices, teardown.
#   bash tools/host/bench.sh [rumblebench options, e.g. --strict]
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$ROOT"
# shellcheck source=tools/common.sh
source "$ROOT/tools/common.sh"

qv_install_missing || exit 1
qv_wine_prefix || exit 1
echo "=== building native"
qv_build native rumblefx64 rumblefx32 rumblebench || exit 1
for bits in 64 32; do
  echo "=== building win$bits"
  qv_build "win$bits" "rumblefx$bits" rumblebench || exit 1
done

rc=0
for bits in 64 32; do
  echo
  echo "=== native, rumblefx$bits.so"
  "$ROOT/build/native/tools/rumblebench" --bits "$bits" \
    --register "$ROOT/build/native/exports/rumblefx$bits.so" "$@" || rc=1
done
for bits in 64 32; do
  echo
  echo "=== Wine, win$bits, rumblefx$bits.dll"
  dll=$(winepath -w "$ROOT/build/win$bits/exports/rumblefx$bits.dll" 2>/dev/null | tr -d '\r')
  wine "$ROOT/build/win$bits/tools/rumblebench.exe" --bits "$bits" --register "$dll" "$@" || rc=1
done
qv_wine_stop
exit $rc
