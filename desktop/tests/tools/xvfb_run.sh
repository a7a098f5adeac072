#!/usr/bin/env bash
# Runs a command under a fresh Xvfb display of 1280 x 800 with Qt on its X11 platform and the software
# renderer, as the rescue environment draws; the exit status is the command's. The display goes with it.
#   xvfb_run.sh COMMAND [ARGUMENTS...]
set -u
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-xvfb.XXXXXX")
xvfb_pid=""
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -1 "$work/display")"
env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software "$@"
