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

# Task dialogs need a display: one Xvfb for the run, on a display number it picks free itself,
# started before the Wine session (whose desktop process takes the display it starts with) and
# always stopped at the end.
xvfb_pid=
stop_xvfb() {
  [ -n "$xvfb_pid" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
}
trap 'wineserver -k >/dev/null 2>&1 || true; stop_xvfb' EXIT
if command -v Xvfb >/dev/null; then
  number_file="$build/xvfb-display"
  rm -f "$number_file"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$number_file" ] && break; sleep 0.1; done
  if [ -s "$number_file" ]; then
    export DISPLAY=":$(head -n1 "$number_file")"
  else
    echo "wine_ctest: Xvfb did not start within 10 s: the task dialog tests are skipped" >&2
    stop_xvfb
    xvfb_pid=
    unset DISPLAY
  fi
else
  echo "wine_ctest: no Xvfb (scripts/deps.sh installs it): the task dialog tests are skipped" >&2
  unset DISPLAY
fi

wineserver -k >/dev/null 2>&1 || true
wineserver -p
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
# Services (the service cycle test, and RpcSs behind every COM activation) fail to start in the
# session that created the prefix on a busy machine: give them time to start, and start the
# session afresh so that the service manager reads that.
/usr/lib/wine/wine64 reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout \
  /t REG_DWORD /d 120000 /f >/dev/null 2>&1
# Windows not managed by a window manager (Xvfb has none): otherwise every window that hides
# waits 2 s for a manager to withdraw it.
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
# A crashing test program (the mini-dump test) must not wait for someone to close Wine's crash
# dialog, which it shows when there is a display.
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
  >/dev/null 2>&1
wineserver -k
wineserver -w
wineserver -p
/usr/lib/wine/wine64 wineboot >/dev/null 2>&1
# A test that hangs under Wine fails after 5 minutes instead of holding up the run.
ctest --test-dir "$build" -j "$jobs" --timeout 300 --output-on-failure
