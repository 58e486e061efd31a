#!/usr/bin/env bash
# Starts the shell in a real window and lets a probe in the page check the
# policy, a command round trip, an emitted event and the refusals.
source "$(dirname "$0")/lib.sh"
host=$1
shots=$2
mkdir -p "$shots"
export NORLA_E2E_SCREENSHOT="$shots/desktop-bridge.png"
rm -f "$NORLA_E2E_SCREENSHOT"

out="$E2E_TMP/out.txt"
with_desktop timeout 120 "$host" >"$out" 2>"$E2E_TMP/err.txt" || {
  cat "$E2E_TMP/err.txt" >&2
  fail "the host exited with an error"
}
line=$(grep '^E2E-RESULT ' "$out" | head -n1 | cut -d' ' -f2-)
[ -n "$line" ] || fail "the page never reported: $(cat "$out" "$E2E_TMP/err.txt")"
echo "page reported: $line"

expect() {  # expect <jq-free key> <expected JSON fragment>
  grep -qF -- "\"$1\":$2" <<<"$line" || fail "$1: expected $2 in $line"
}
expect bridge true
expect inlineBlocked true
expect violation '"script-src'
expect secureContext true
expect version '"0.1.1-beta.4"'
expect rendered '"Today"'
expect agentRow true
expect event "{\"n\":42,\"text\":\"héllo "$'\xe2\x80\xa8'" </script>\"}"
expect bytesBig '["big",5000,629340]'
expect bytesSmall '["small",3,258]'
expect bytesTyped '["typed",3,24]'
expect bytesBad '"invalid argument `data` for command `e2e_bytes`: expected an array of byte values (0-255)"'
expect unknown '"command no_such_command not found"'
expect wrongCase '"command App.Version not found"'
expect badArg '"invalid argument `payload` for command `e2e_emit`: missing required key"'
expect openerRefused '"refused to open \"file:///etc/passwd\": only http, https, mailto and tel addresses open"'
expect revealUnderFile '"refused to show \"/etc/passwd/child\": nothing is there"'
expect revealFile '"resolved"'
expect frame '"this page may not call the Norla shell"'
grep -q '"error"' <<<"$line" && fail "the probe failed: $line"

# The stand-in browser got exactly the two links that should leave the view.
# The revealed file opened its folder, never itself.
for _ in $(seq 1 50); do [ "$(wc -l <"$NORLA_E2E_OPENED" 2>/dev/null || echo 0)" -ge 3 ] && break; sleep 0.1; done
sleep 0.5  # anything opened by mistake would show up meanwhile
sort "$NORLA_E2E_OPENED" >"$E2E_TMP/opened.sorted" 2>/dev/null || true
printf '%s\n' "/etc" "https://example.invalid/blank" "mailto:someone@example.invalid?subject=hi" >"$E2E_TMP/expected"
diff "$E2E_TMP/expected" "$E2E_TMP/opened.sorted" || fail "opened addresses differ"

[ -s "$NORLA_E2E_SCREENSHOT" ] || fail "no screenshot at $NORLA_E2E_SCREENSHOT"
[ -d "$XDG_DATA_HOME/com.norla.app.beta/webview" ] || fail "webview data is not under the app data dir"
echo "ok: screenshot at $NORLA_E2E_SCREENSHOT"
