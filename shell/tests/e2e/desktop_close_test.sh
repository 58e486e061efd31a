#!/usr/bin/env bash
# Closes the real window while a command is still at work (a Things run that
# streams progress through a stand-in osascript): the process ends promptly,
# the child and what it started end with it, and GTK is never used from a
# worker or after the window went.
source "$(dirname "$0")/lib.sh"
host=$1
standin=$2
mkdir -p "$E2E_TMP/bin"
cp "$standin" "$E2E_TMP/bin/osascript"
export PATH="$E2E_TMP/bin:$PATH" STANDIN_MODE=stream STANDIN_LOG="$E2E_TMP/standin.log" NORLA_E2E_MODE=close

status=0
with_desktop timeout 60 "$host" >"$E2E_TMP/out.txt" 2>"$E2E_TMP/err.txt" || status=$?
[ "$status" -ne 124 ] || fail "still running a minute after its window closed: $(cat "$E2E_TMP/err.txt")"
grep -qx E2E-CLOSED "$E2E_TMP/out.txt" || fail "the Things run never started: $(cat "$E2E_TMP/out.txt" "$E2E_TMP/err.txt")"
[ "$status" -eq 0 ] || fail "exited with $status: $(cat "$E2E_TMP/err.txt")"
if grep -E "CRITICAL" "$E2E_TMP/err.txt"; then fail "GTK or WebKit complained"; fi
helper=$(sed -n 's/^grandchild=//p' "$E2E_TMP/standin.log")
[ -n "$helper" ] || fail "the stand-in never started its helper"
for _ in $(seq 1 50); do
  state=$(awk '{print $3}' "/proc/$helper/stat" 2>/dev/null || true)
  [ -z "$state" ] || [ "$state" = Z ] && break
  sleep 0.1
done
[ -z "$state" ] || [ "$state" = Z ] || fail "the stand-in's helper $helper still runs"
echo "ok: closed with a Things run in flight"
