# Sourced by the scripts that run something under Xvfb. `start_xvfb WORK` starts a fresh display of 1280 x 800
# (the rescue environment's screen) with its files in the folder WORK, sets xvfb_pid and exports DISPLAY;
# it fails, with the server's log on standard error, when no display came up within a minute.
# -noreset: a server that resets as its last client goes drops a client connecting meanwhile, and the scripts
# look at the screen with short-lived clients (xdotool, import) while the program is still connecting.
start_xvfb() {
  local work=$1 started
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  started=$(date +%s)
  while [[ ! -s $work/display ]] && (($(date +%s) - started < 60)); do
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -s $work/display ]] || { cat "$work/xvfb.log" >&2; return 1; }
  export DISPLAY=":$(head -1 "$work/display")"
}
