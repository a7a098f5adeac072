#!/usr/bin/env bash
# Runs velmora-native under a fresh Xvfb display, photographs the screen once its window is up, closes the
# window as a window manager would, and reports what it saw as key=value lines:
#   xvfb_session.sh PROGRAM MACHINE_JSON SCREENSHOT_PNG RESCUE(0|1) [STEPS_FILE] [PROBES]
# STEPS_FILE, when given, drives the window before the photograph: one step a line, "sleep SECONDS" or the
# arguments of an xdotool command, in which %W stands for the window ("key --window %W End"). PROBES, when
# given, are points "X,Y X,Y ..." of the screen whose colours are reported as probe1=..., probe2=... and as at_X_Y=....
# Every wait has a deadline, so a program that hangs fails the run instead of stopping it.
set -u
program=$1 machine=$2 shot=$3 rescue=$4 steps=${5:-} probes=${6:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=xvfb_display.sh
source "$here/xvfb_display.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-xvfb.XXXXXX")
xvfb_pid="" app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb "$work" || { echo "error=Xvfb did not start"; exit 1; }

env -u QT_QPA_PLATFORM -u QT_QUICK_BACKEND -u WAYLAND_DISPLAY VELMORA_MACHINE="$machine" \
  VELMORA_RESCUE_DESKTOP="$rescue" "$program" >"$work/app.log" 2>&1 &
app_pid=$!

window=""
for _ in $(seq 200); do
  window=$(xdotool search --name '^Velmora$' 2>/dev/null | head -1)
  [[ -n $window ]] && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n $window ]] || { echo "error=no window"; cat "$work/app.log" >&2; exit 1; }
# The first frames are drawn a moment after the window is mapped.
sleep 1.5
echo "window=$window"
if [[ -n $steps ]]; then
  while read -r step; do
    [[ -z $step ]] && continue
    if [[ $step == sleep\ * ]]; then
      sleep "${step#sleep }"
    else
      # shellcheck disable=SC2086
      timeout 10 xdotool ${step//%W/$window} 2>>"$work/xdotool.log" || echo "error=step failed: $step"
    fi
  done <"$steps"
fi
xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print "size=" w "x" h}'
import -window root "$shot"
# A point of the page area, one of the header, one near the page area's lower right corner, and one in the
# band along the bottom edge that the rescue-tools bar covers in the rescue environment.
echo "pixel=$(convert "$shot" -format '%[pixel:p{20,100}]' info:)"
echo "header=$(convert "$shot" -format '%[pixel:p{600,20}]' info:)"
echo "corner=$(convert "$shot" -format '%[pixel:p{1170,750}]' info:)"
echo "band=$(convert "$shot" -format '%[pixel:p{600,790}]' info:)"
n=0
for point in $probes; do
  n=$((n + 1))
  colour=$(convert "$shot" -format "%[pixel:p{$point}]" info:)
  echo "probe$n=$colour"
  echo "at_${point/,/_}=$colour"
done

python3 "$here/x11_close.py" "$window"
for _ in $(seq 200); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$app_pid" 2>/dev/null; then
  echo "error=still running after close"
  exit 1
fi
wait "$app_pid"
echo "exit=$?"
app_pid=""
