#!/usr/bin/env bash
# Runs one Windows program under Wine: a prefix of its own under the build folder (created once,
# under a lock, so parallel test runs share it), no debug chatter, no display (unless asked), and a
# time-out.
#   wine-run.sh program.exe [arguments...]
# QMB_WINE_PREFIX overrides the prefix, QMB_WINE_TIMEOUT the time-out in seconds (default 120),
# QMB_WINEDEBUG the debug channels (default -all).
# QMB_WINE_DISPLAY (e.g. ":5") keeps a display for the run: only the tests of what a person sees
# set it, each with its own Xvfb and a prefix of its own (QMB_WINE_PREFIX), because a prefix's
# desktop process picks the graphics driver for every program of that prefix and keeps it.
# Without it no run ever shows a window.
set -u
here=$(pwd)
prefix=${QMB_WINE_PREFIX:-}
if [ -z "$prefix" ]; then
  # The prefix lives beside CMakeCache.txt of the build that runs the test.
  d=$here
  while [ "$d" != / ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  [ -f "$d/CMakeCache.txt" ] || d=$here
  prefix=$d/wineprefix
fi
export WINEPREFIX=$prefix
export WINEARCH=win32
export WINEDEBUG=${QMB_WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY
display=${QMB_WINE_DISPLAY:-}
timeout_s=${QMB_WINE_TIMEOUT:-120}

if [ ! -f "$prefix/.qmb-ready" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$prefix/.qmb-ready" ]; then
      WINEDEBUG=-all timeout 300 wineboot -i >/dev/null 2>&1 </dev/null
      timeout 60 wineserver -w >/dev/null 2>&1
      touch "$prefix/.qmb-ready"
    fi
  ) 9>"$prefix.lock"
fi
[ -z "$display" ] || export DISPLAY=$display
exec timeout -k 5 "$timeout_s" wine "$@" </dev/null
