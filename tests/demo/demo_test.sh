#!/usr/bin/env bash
# scripts/demo as a person runs it, on an X server of the test's own: the scripted banknotes
# reach the record file, signed; the warning box and the image window appear on screen; and
# Ctrl+C (SIGINT to the demo's process group, as a terminal sends it) ends the program
# through its exit and then the emulator, with the scanner out of registration mode.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SOURCE_DIR="$1"
BUILD_DIR="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/demo-test.XXXXXX")"
XVFB=""
DEMO_PID=""
cleanup() {
  [ -n "$DEMO_PID" ] && kill -KILL -- "-$DEMO_PID" 2>/dev/null || true
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- demo output:" >&2
  cat "$WORK/out" >&2 || true
  exit 1
}

# -displayfd: Xvfb picks a free display and names it, so tests side by side never race.
# -noreset: a server that resets when its last client leaves refuses clients meanwhile.
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -noreset 5>"$WORK/display" 2>"$WORK/xvfb.log" &
XVFB=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
export DISPLAY=":$(head -n1 "$WORK/display")"
unset QT_QPA_PLATFORM LD_PRELOAD

# A session of its own, so that its process group gets the SIGINT a terminal would send. Its
# output file is made first: the loop below reads it before the background shell may have
# opened it.
: >"$WORK/out"
TMPDIR="$WORK" BUILD_DIR="$BUILD_DIR" setsid "$SOURCE_DIR/scripts/demo" --no-build >>"$WORK/out" 2>&1 &
DEMO_PID=$!

# The lines of the demo's record files, oldest day first: a session may cross midnight.
record_lines() { cat "$records_dir"/kiv_validation_*.log 2>/dev/null | tr -d '\r'; }
visible() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
records_dir=""
saw_warning=0
saw_image=0
lines=0
for _ in $(seq 900); do
  kill -0 "$DEMO_PID" 2>/dev/null || fail "the demo ended by itself"
  [ -n "$records_dir" ] || records_dir="$(sed -n 's/^  records: *\(.*\) (a file a day.*/\1/p' "$WORK/out")"
  visible '^Внимание!$' && saw_warning=1
  visible '^Инфракрасное изображение со сканера Kiv' && saw_image=1
  [ -n "$records_dir" ] && lines=$(record_lines | grep -c . || true)
  grep -q "The session is over" "$WORK/out" && [ "$lines" -ge 4 ] && break
  sleep 0.2
done
grep -q "The session is over" "$WORK/out" || fail "the scripted session did not end in time"
[ "$saw_warning" = 1 ] || fail "the warning box was never on screen"
[ "$saw_image" = 1 ] || fail "the image window was never on screen"

kill -INT -- "-$DEMO_PID"
for _ in $(seq 300); do kill -0 "$DEMO_PID" 2>/dev/null || break; sleep 0.2; done
kill -0 "$DEMO_PID" 2>/dev/null && fail "Ctrl+C did not end the demo within a minute"
wait "$DEMO_PID" && status=0 || status=$?
DEMO_PID=""
[ "$status" = 0 ] || fail "the demo ended with status $status"
grep -q "ledgerbox ended with exit code 0" "$WORK/out" || fail "the program did not end cleanly"
grep -q "the scanner is out of registration mode" "$WORK/out" || fail "the program's exit left the scanner in registration mode"

# The four banknotes in order, each line signed: verified with openssl against the demo's key.
public_key="$records_dir/../program/ledgerbox-public.pem"
expected=("1000RUB_1997_F_S,4817263" "5000RUB_1997_F_S,7654321" "1000RUB_1997_B_R,5928374" "200RUB_2017_F_S,123456789")
mapfile -t records < <(record_lines)
[ "${#records[@]}" = 4 ] || fail "the record files hold ${#records[@]} lines: ${records[*]}"
for i in 0 1 2 3; do
  IFS='|' read -r stamp text _ signature <<<"${records[$i]}"
  [ "$text" = "${expected[$i]}" ] || fail "line $i holds '$text', not '${expected[$i]}'"
  printf '%s|%s|' "$stamp" "$text" >"$WORK/data"
  printf "$(sed 's/../\\x&/g' <<<"$signature")" >"$WORK/signature"
  openssl dgst -sha1 -verify "$public_key" -signature "$WORK/signature" "$WORK/data" >/dev/null \
    || fail "line $i does not verify: ${records[$i]}"
done
echo "demo: 4 banknotes registered and signed, warning box and image window shown, Ctrl+C ended it cleanly"
