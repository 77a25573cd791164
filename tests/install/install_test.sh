#!/usr/bin/env bash
# The installed program as a normal user meets it: a temporary user (made and removed here)
# installs the build into ~/.local with --prefix, as a user without root does (the udev rule
# lands under the prefix), and starts it from there on an X server of that user's own, with
# LEDGERBOX_TEST_MODE=1 (trace and message boxes on standard error). Installs with DESTDIR show
# that a system prefix puts the rule where udev reads it. The program finds no key pair and
# refuses to register, naming where it looked and the command that makes one; after
# ledgerbox-make-keys it registers into ~/.local/share/ledgerbox/records; its settings live in
# ~/.config/ledgerbox/ledgerbox.ini across restarts (a ticked autostart stays ticked); a profile
# it cannot write (in a folder it cannot write, or read-only in its own folder) is named in a
# message and left as it was; and nothing is ever written beside the installed executable.
#
#   install_test.sh BUILD_DIR
set -euo pipefail
BUILD="${1:?usage: install_test.sh BUILD_DIR}"
SOURCE="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: making the temporary user needs root (CI runs as root)"
  exit 77
fi

WORK="$(mktemp -d /tmp/ledgerbox-install-XXXXXX)"
chmod 755 "$WORK"
TEST_USER="lbinst$$"
MANIFEST="$BUILD/install_manifest.txt"
PIDS=()
OPENED=()
cleanup() {
  for dir in "${OPENED[@]}"; do chmod o-x "$dir"; done
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ ! -e "$MANIFEST" ] || chown 0:0 "$MANIFEST"
  userdel "$TEST_USER" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  for t in "$WORK"/trace-*; do [ -f "$t" ] && { echo "--- $t" >&2; cat "$t" >&2; }; done
  exit 1
}

# --- the udev rule of a system prefix: where udev reads it --------------------------------
RULE=70-ledgerbox-scanner.rules
for case in /usr/local:/etc/udev/rules.d /usr:/usr/lib/udev/rules.d; do
  prefix="${case%%:*}" rules="${case#*:}"
  DESTDIR="$WORK/root" cmake --install "$BUILD" --prefix "$prefix" >/dev/null || fail "install with --prefix $prefix"
  [ -f "$WORK/root$rules/$RULE" ] || fail "--prefix $prefix: the udev rule is not in $rules"
  rm -rf "$WORK/root"
done

# --- the user ----------------------------------------------------------------------------
HOME_DIR="$WORK/home"
useradd --home-dir "$HOME_DIR" --create-home --shell /bin/sh --user-group "$TEST_USER"
RUN_DIR="$WORK/run"
mkdir -m 700 "$RUN_DIR"
chown "$TEST_USER:" "$RUN_DIR"
CONFIG="$HOME_DIR/.config/ledgerbox"
RECORDS="$HOME_DIR/.local/share/ledgerbox/records"
PREFIX="$HOME_DIR/.local"
BIN="$PREFIX/bin"

# A command as the user, with a clean environment of a desktop session. Each step execs the
# next, so a command started with & has the pid $! names.
AS_USER=(setpriv --reuid="$TEST_USER" --regid="$TEST_USER" --init-groups
  env -i HOME="$HOME_DIR" USER="$TEST_USER" LOGNAME="$TEST_USER" PATH="$BIN:/usr/bin:/bin"
  XDG_RUNTIME_DIR="$RUN_DIR" LANG=C.UTF-8)

# --- the install into the user's own folder -------------------------------------------------
# The user installs as from a build tree of their own. This one is root's: the user is given
# its manifest, the one file an install writes into the tree; and where others may not pass
# through the tree's or the sources' folders or those above them (a checkout under /root), those
# folders are opened for passing through, not for listing, until the test ends. Every write is
# the user's own, so a file put outside the prefix fails the install.
touch "$MANIFEST"
chown "$TEST_USER:" "$MANIFEST"
for dir in "$BUILD" "$SOURCE"; do
  dir="$(cd "$dir" && pwd -P)"
  while [ "$dir" != / ]; do
    if [ -z "$(find "$dir" -maxdepth 0 -perm -o+x)" ]; then
      chmod o+x "$dir"
      OPENED+=("$dir")
    fi
    dir="$(dirname "$dir")"
  done
done
"${AS_USER[@]}" cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install-log" 2>&1 \
  || { cat "$WORK/install-log" >&2; fail "the install into $PREFIX failed"; }
for f in bin/ledgerbox bin/ledgerbox-make-keys bin/ledgerbox-make-patterns share/applications/ledgerbox.desktop \
         share/icons/hicolor/48x48/apps/ledgerbox.png "lib/udev/rules.d/$RULE"; do
  [ -e "$PREFIX/$f" ] || fail "not installed: $f"
done
[ -x "$BIN/ledgerbox-make-keys" ] && [ -x "$BIN/ledgerbox-make-patterns" ] || fail "the tools are not executable"
BIN_BEFORE="$(ls -lA --time-style=+%s "$BIN")"

# Waits until the file holds the text (fixed string); false after the time is up.
wait_for() {
  local file="$1" text="$2" limit="${3:-60}" i=0
  while [ $i -lt $((limit * 10)) ]; do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# The user's own X server; -displayfd names the display it took. -noreset: the server
# would otherwise reset whenever its last client leaves, refusing clients that connect meanwhile.
"${AS_USER[@]}" Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$WORK/display" 2>/dev/null &
PIDS+=("$!")
for _ in $(seq 150); do [ -s "$WORK/display" ] && break; sleep 0.1; done
DISPLAY_NAME=":$(tr -d '[:space:]' <"$WORK/display")"
[ "$DISPLAY_NAME" != ":" ] || fail "Xvfb did not start"

# Starts the installed program as the user; its trace goes to trace-NAME.
PROGRAM_PID=""
start_program() {
  "${AS_USER[@]}" DISPLAY="$DISPLAY_NAME" QT_QPA_PLATFORM=xcb LEDGERBOX_TEST_MODE=1 "$BIN/ledgerbox" \
    >"$WORK/trace-$1" 2>&1 &
  PROGRAM_PID=$!
  PIDS+=("$PROGRAM_PID")
  wait_for "$WORK/trace-$1" "main window runs" || fail "$1: the program did not start"
}
# Ends it as a logout does (SIGTERM takes the tray's "Выход" path: settings are saved).
stop_program() {
  kill -TERM "$PROGRAM_PID"
  local i=0
  while kill -0 "$PROGRAM_PID" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  wait "$PROGRAM_PID" || fail "$1: the program did not end cleanly"
  wait_for "$WORK/trace-$1" "main window closed" 1 || fail "$1: no clean exit"
}

# --- 1: no keys anywhere ------------------------------------------------------------------
[ ! -e /etc/ledgerbox/ledgerbox-private.pem ] || echo "note: /etc/ledgerbox holds a private key on this machine"
start_program nokeys
wait_for "$WORK/trace-nokeys" "registration refused: no signing key" || fail "nokeys: registration was not refused"
for text in "$CONFIG/ledgerbox-private.pem — нет файла" "/etc/ledgerbox/ledgerbox-private.pem" \
            "$BIN/ledgerbox-make-keys"; do
  grep -qF -- "$text" "$WORK/trace-nokeys" || fail "nokeys: the key message does not name $text"
done
stop_program nokeys
[ ! -e "$RECORDS" ] || fail "nokeys: a record folder was made though registration cannot run"
[ -f "$CONFIG/ledgerbox.ini" ] || fail "nokeys: no profile in $CONFIG"
grep -qF "Folder=$RECORDS" "$CONFIG/ledgerbox.ini" || fail "nokeys: the default record folder is not $RECORDS"

# --- 2: keys made by the user, autostart ticked -------------------------------------------
# A group the user may not give files to is refused before any key is made.
"${AS_USER[@]}" ledgerbox-make-keys --group dialout >"$WORK/keys-group" 2>&1 \
  && fail "ledgerbox-make-keys gave a key to dialout, a group the user is not in"
grep -qF "$CONFIG/ledgerbox-private.pem cannot be given to group dialout" "$WORK/keys-group" \
  || fail "the refused group is not told: $(cat "$WORK/keys-group")"
[ ! -e "$CONFIG/ledgerbox-private.pem" ] && [ ! -e "$CONFIG/ledgerbox-public.pem" ] \
  || fail "a refused group left a key behind"
"${AS_USER[@]}" ledgerbox-make-keys >/dev/null || fail "ledgerbox-make-keys failed"
[ "$(stat -c %a "$CONFIG/ledgerbox-private.pem")" = 600 ] || fail "the private key is not mode 600"
"${AS_USER[@]}" QT_QPA_PLATFORM=offscreen ledgerbox-make-patterns "$CONFIG/ir-patterns.dat" "$CONFIG/ir-patterns.pwd" \
  >/dev/null 2>&1 || fail "ledgerbox-make-patterns failed"
# The user ticks autostart (as the registration page would store it).
sed -i 's/^RunOnWindowsStart=0/RunOnWindowsStart=1/' "$CONFIG/ledgerbox.ini"
start_program keys
wait_for "$WORK/trace-keys" "registration starts" || fail "keys: registration did not start"
stop_program keys
grep -q "Внимание" "$WORK/trace-keys" && fail "keys: a message was shown"
ls "$RECORDS"/kiv_validation_*.log >/dev/null 2>&1 || fail "keys: no record file in $RECORDS"
[ -f "$HOME_DIR/.config/autostart/Ledgerbox.desktop" ] || fail "keys: no autostart entry"

# --- 3: the settings survive a restart ----------------------------------------------------
start_program again
stop_program again
grep -qx $'RunOnWindowsStart=1\r' "$CONFIG/ledgerbox.ini" || fail "again: the ticked autostart was lost"
[ -f "$HOME_DIR/.config/autostart/Ledgerbox.desktop" ] || fail "again: the autostart entry was removed"
grep -qF "Folder=$RECORDS" "$CONFIG/ledgerbox.ini" || fail "again: the record folder was lost"

# --- 4: a profile in a folder the user cannot write ---------------------------------------
chmod 444 "$CONFIG/ledgerbox.ini"
chmod 555 "$CONFIG"
start_program readonly
stop_program readonly
chmod 755 "$CONFIG"
grep -qF "Не удалось сохранить настройки в файле $CONFIG/ledgerbox.ini" "$WORK/trace-readonly" \
  || fail "readonly: the message does not name the profile"

# --- 5: a profile the user may not write, in a folder the user may ------------------------
# A new file renamed over it would replace it all the same: it must stay the same file with the
# same bytes, and the refusal be told once, naming it.
chmod 444 "$CONFIG/ledgerbox.ini"
cp -p "$CONFIG/ledgerbox.ini" "$WORK/profile-before"
INODE_BEFORE="$(stat -c %i "$CONFIG/ledgerbox.ini")"
start_program readonlyfile
stop_program readonlyfile
cmp -s "$CONFIG/ledgerbox.ini" "$WORK/profile-before" || fail "readonlyfile: the read-only profile was changed"
[ "$(stat -c %i "$CONFIG/ledgerbox.ini")" = "$INODE_BEFORE" ] || fail "readonlyfile: the read-only profile was replaced"
[ "$(grep -cF "Не удалось сохранить настройки в файле $CONFIG/ledgerbox.ini: Permission denied" \
      "$WORK/trace-readonlyfile")" = 1 ] || fail "readonlyfile: the refusal was not told once, naming the profile"
[ ! -e "$CONFIG/ledgerbox.ini.tmp" ] || fail "readonlyfile: a new profile was left beside it"

# --- nothing beside the installed executable ----------------------------------------------
[ "$(ls -lA --time-style=+%s "$BIN")" = "$BIN_BEFORE" ] || fail "something was written beside the installed program"
echo "installed use as user $TEST_USER: ok"
