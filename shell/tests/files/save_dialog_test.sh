#!/usr/bin/env bash
# Drives the real save dialog: types a path and accepts, then cancels.
set -euo pipefail
host=$1
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a bash "$0" "$@"; fi
work=$(mktemp -d /tmp/norla-save-e2e.XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/out"
chmod 700 "$XDG_RUNTIME_DIR"
export GTK_A11Y=none WEBKIT_A11Y_BUS_ADDRESS= GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
# No portal: the dialog is GTK's own, in this process, where xdotool can reach it.
export GTK_USE_PORTAL=0 GDK_BACKEND=x11

fail() { echo "FAIL: $*" >&2; [ -f "$work/host.out" ] && cat "$work/host.out" "$work/host.err" >&2; exit 1; }

# Polls for up to 30 s; no fixed sleeps.
wait_for() {
  local what=$1; shift
  for _ in $(seq 1 300); do "$@" && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}
# A visible dialog other than the one already handled ($1), focused for typing.
dialog_window() { xdotool search --onlyvisible --name '^Save$' 2>/dev/null | grep -vx "${1:-none}" | head -n1; }
focus_dialog() {
  win=$(dialog_window "${1:-}")
  [ -n "$win" ] && xdotool windowfocus --sync "$win" 2>/dev/null
}
results() { grep -c '^RESULT ' "$work/host.out" 2>/dev/null || true; }
has_results() { [ "$(results)" -ge "$1" ]; }

"$host" >"$work/host.out" 2>"$work/host.err" &
pid=$!

# First run: type a path into the name field and accept. GTK may replace the
# dialog's window while it maps, so a step that loses its window is tried again.
target="$work/out/chosen archive.zip"
accept_first() {
  has_results 1 && return 0
  focus_dialog || return 1
  first=$win
  xdotool key --clearmodifiers ctrl+a 2>/dev/null && xdotool type --delay 20 "$target" 2>/dev/null &&
    xdotool key Return 2>/dev/null || return 1
  for _ in $(seq 1 30); do has_results 1 && return 0; sleep 0.1; done
  return 1
}
wait_for "the first answer" accept_first
grep -qx 'RESULT true' "$work/host.out" || fail "first run: $(grep '^RESULT' "$work/host.out")"
[ -f "$target" ] || fail "no file at $target"
python3 - "$target" <<'PY' || fail "the written bytes differ"
import sys
data = open(sys.argv[1], "rb").read()
assert data == bytes(i % 256 for i in range(1000)), len(data)
PY

# Second run: dismiss the dialog.
cancel_second() {
  has_results 2 && return 0
  focus_dialog "$first" || return 1
  xdotool key Escape 2>/dev/null || return 1
  for _ in $(seq 1 30); do has_results 2 && return 0; sleep 0.1; done
  return 1
}
wait_for "the second answer" cancel_second
[ "$(grep '^RESULT' "$work/host.out" | sed -n 2p)" = "RESULT false" ] || fail "cancel: $(grep '^RESULT' "$work/host.out")"
wait_for "the host to exit" bash -c "! kill -0 $pid 2>/dev/null"
wait "$pid" || fail "the host exited with an error"

# The window closes while a dialog is open: the dialog goes, the command is
# answered with an error and the process ends, instead of waiting forever.
status=0
timeout 60 "$host" close >"$work/close.out" 2>"$work/close.err" || status=$?
[ "$status" -ne 124 ] || fail "the host was still running a minute after its window closed: $(cat "$work/close.out")"
[ "$status" -eq 0 ] || fail "the host exited with $status: $(cat "$work/close.err")"
grep -qx 'CLOSING' "$work/close.out" || fail "the dialog never showed"
grep -qx 'RESULT error: the window was closed' "$work/close.out" || fail "close: $(cat "$work/close.out")"
! grep -q CRITICAL "$work/close.err" || fail "GTK complained: $(grep CRITICAL "$work/close.err")"
echo "ok: saved $(stat -c %s "$target") bytes, then cancelled; closing under an open dialog ends the process"
