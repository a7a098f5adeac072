#!/usr/bin/env bash
# Runs velmora-native under a fresh Xvfb display, photographs the screen once its window shows what is
# waited for, closes the window as a window manager would, and reports what it saw as key=value lines:
#   xvfb_session.sh PROGRAM MACHINE_JSON SCREENSHOT_PNG RESCUE(0|1) [STEPS_FILE] [PROBES]
# STEPS_FILE, when given, drives the window before the photograph: one step a line, "wait X,Y=COLOUR" (until
# that point of the screen shows the colour, as `convert` names it: srgb(37,99,235)) or the arguments of an
# xdotool command, in which %W stands for the window ("key --window %W End"). PROBES, when given, are points
# "X,Y X,Y=COLOUR ..." of the screen whose colours are reported as probe1=..., probe2=... and as at_X_Y=...;
# the photograph waits until every probe given a colour shows it.
# Nothing waits a fixed time: the photograph is taken once the window has drawn its white header and the
# probes show their colours, and every wait has a deadline (VELMORA_XVFB_WAIT seconds, 60 unless set), so a
# program that hangs fails the run instead of stopping it, and one that draws something else is reported
# with what it drew.
set -u
program=$1 machine=$2 shot=$3 rescue=$4 steps=${5:-} probes=${6:-}
wait_seconds=${VELMORA_XVFB_WAIT:-60}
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

# Whether the deadline that started at $1 (seconds since 1970) is still ahead.
before_deadline() { (($(date +%s) - $1 < wait_seconds)); }

# The colour of one point X,Y of the screen as it is now.
screen_pixel() {
  # As a true-colour picture, which `convert` names as it names the photograph's colours.
  import -window root -crop "1x1+${1%,*}+${1#*,}" "png24:$work/pixel.png" 2>/dev/null &&
    convert "$work/pixel.png" -format '%[pixel:p{0,0}]' info: 2>/dev/null
}

# Until every "X,Y=COLOUR" given shows its colour; fails, naming the first that did not, at the deadline.
wait_for_colours() {
  local start pending point want
  start=$(date +%s)
  while :; do
    pending=""
    for point in "$@"; do
      [[ $point == *=* ]] || continue
      want=${point#*=}
      [[ $(screen_pixel "${point%%=*}") == "$want" ]] || { pending=$point; break; }
    done
    [[ -z $pending ]] && return 0
    kill -0 "$app_pid" 2>/dev/null || { echo "error=the program ended while waiting for $pending"; return 1; }
    before_deadline "$start" || {
      echo "error=after ${wait_seconds} s, ${pending%%=*} is $(screen_pixel "${pending%%=*}"), not ${pending#*=}"
      return 1
    }
    sleep 0.05
  done
}

start_xvfb "$work" || { echo "error=Xvfb did not start"; exit 1; }

env -u QT_QPA_PLATFORM -u QT_QUICK_BACKEND -u WAYLAND_DISPLAY VELMORA_MACHINE="$machine" \
  VELMORA_RESCUE_DESKTOP="$rescue" "$program" >"$work/app.log" 2>&1 &
app_pid=$!

window=""
started=$(date +%s)
while before_deadline "$started"; do
  window=$(xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null | head -1)
  [[ -n $window ]] && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n $window ]] || { echo "error=no window"; cat "$work/app.log" >&2; exit 1; }
echo "window=$window"
# The first frame is drawn a moment after the window is mapped: the header is white once it is.
wait_for_colours "600,20=srgb(255,255,255)"
if [[ -n $steps ]]; then
  while read -r step; do
    [[ -z $step ]] && continue
    if [[ $step == wait\ * ]]; then
      wait_for_colours "${step#wait }"
    else
      # shellcheck disable=SC2086
      timeout 10 xdotool ${step//%W/$window} 2>>"$work/xdotool.log" || echo "error=step failed: $step"
    fi
  done <"$steps"
fi
# shellcheck disable=SC2086
wait_for_colours $probes
xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print "size=" w "x" h}'
import -window root "$shot"
# A point of the page area, one of the header, one near the page area's lower right corner, and one in the
# band along the bottom edge that the rescue-tools bar covers in the rescue environment.
echo "pixel=$(convert "$shot" -format '%[pixel:p{20,100}]' info:)"
echo "header=$(convert "$shot" -format '%[pixel:p{600,20}]' info:)"
echo "corner=$(convert "$shot" -format '%[pixel:p{1170,750}]' info:)"
echo "band=$(convert "$shot" -format '%[pixel:p{600,790}]' info:)"
n=0
for probe in $probes; do
  n=$((n + 1))
  point=${probe%%=*}
  colour=$(convert "$shot" -format "%[pixel:p{$point}]" info:)
  echo "probe$n=$colour"
  echo "at_${point/,/_}=$colour"
done

python3 "$here/x11_close.py" "$window"
started=$(date +%s)
while kill -0 "$app_pid" 2>/dev/null && before_deadline "$started"; do sleep 0.05; done
if kill -0 "$app_pid" 2>/dev/null; then
  echo "error=still running after close"
  exit 1
fi
wait "$app_pid"
echo "exit=$?"
app_pid=""
