#!/bin/sh
# Runs a command inside a desktop session of its own: an X server (Xvfb), the openbox window
# manager and, with "tray", the trayer notification area; all of them end with the command.
#   desktop_session.sh tray|notray command [arguments...]
set -eu
mode="$1"; shift
tmp="$(mktemp -d)"
cleanup() {
  for pid in ${tray_pid:-} ${wm_pid:-} ${x_pid:-}; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# wait_for WHAT COMMAND...: until the command succeeds, ten seconds at most.
wait_for() {
  what="$1"; shift
  i=0
  until "$@" >/dev/null 2>&1; do
    [ $i -lt 100 ] || { echo "$what" >&2; cat "$tmp"/*.log >&2; exit 1; }
    sleep 0.1; i=$((i + 1))
  done
}

# -displayfd lets the server pick a free display, so sessions running side by side never race.
# -noreset: a server that resets when its last client leaves refuses clients meanwhile.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
x_pid=$!
wait_for "Xvfb did not start" test -s "$tmp/display"
DISPLAY=":$(cat "$tmp/display")"
export DISPLAY

# With the tray, its host's panel is on the screen before the window manager starts: a trayer
# that starts while openbox takes the screen now and then never maps its panel.
if [ "$mode" = tray ]; then
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 \
    >"$tmp/trayer.log" 2>&1 &
  tray_pid=$!
  wait_for "trayer did not show its panel" xdotool search --onlyvisible --class trayer
fi

mkdir -p "$tmp/config"
XDG_CONFIG_HOME="$tmp/config" openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
wm_pid=$!
wait_for "openbox did not start" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
[ "$mode" != tray ] || wait_for "trayer's panel is gone under openbox" xdotool search --onlyvisible --class trayer

export QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR="$tmp"
# The program's texts are Russian whatever the session's language.
export LANG=C.UTF-8
unset LC_ALL LANGUAGE
"$@"
