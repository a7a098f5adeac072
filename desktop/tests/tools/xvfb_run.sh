#!/usr/bin/env bash
# Runs a command under a fresh Xvfb display of 1280 x 800 with Qt on its X11 platform and the software
# renderer, as the rescue environment draws; the exit status is the command's. The display goes with it.
#   xvfb_run.sh COMMAND [ARGUMENTS...]
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=xvfb_display.sh
source "$here/xvfb_display.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-xvfb.XXXXXX")
xvfb_pid=""
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb "$work" || { echo "Xvfb did not start" >&2; exit 1; }
env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software "$@"
