#!/usr/bin/env bash
# Runs the ctest tests of a Windows cross build under Wine: a fresh Wine prefix inside the
# build folder for every run, one Wine session around the whole ctest run (started before it,
# so that Wine's own system processes do not hold a test's output open, and ended after it).
# Usage: scripts/wine_ctest.sh BUILD_DIR [JOBS]
set -euo pipefail
build=$(realpath "$1")
jobs=${2:-2}

export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko install: a prefix in seconds
export LANG=C.UTF-8
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

wineserver -k >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -p
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
# Services (the service cycle test, and RpcSs behind every COM activation) fail to start in the
# session that created the prefix on a busy machine: give them time to start, and start the
# session afresh so that the service manager reads that.
/usr/lib/wine/wine64 reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout \
  /t REG_DWORD /d 120000 /f >/dev/null 2>&1
wineserver -k
wineserver -w
wineserver -p
/usr/lib/wine/wine64 wineboot >/dev/null 2>&1
# A test that hangs under Wine fails after 5 minutes instead of holding up the run.
ctest --test-dir "$build" -j "$jobs" --timeout 300 --output-on-failure
