#!/usr/bin/env bash
# Self-update and deep links in the real window, all under one session bus:
#  1. an installed release (made by scripts/release) is offered 9.9.9 whose
#     package was altered after signing: "Update failed" with the
#     verification text and "Retry", the installed app unchanged and running;
#  2. a second launch with a norla-beta:// link, directly and through the
#     desktop entry (xdg-open), hands it to the running window and ends;
#  3. offered the intact 9.9.9: the banner, the sidebar dot, a click on
#     "Restart to update", the download's events, and the app relaunched into
#     the new payload, whose settings row shows 9.9.9.
source "$(dirname "$0")/lib.sh"
if [ -z "${NORLA_UPDATE_TEST_INSIDE:-}" ]; then
  NORLA_UPDATE_TEST_INSIDE=1 with_desktop bash "$0" "$@"
  exit $?
fi
host=$1
next=$2
extension=$3
repo=$(cd "$(dirname "$0")/../../.." && pwd)

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$E2E_TMP" 2>/dev/null || true
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# wait_for <file> <fixed text> [seconds]
wait_for() {
  local file=$1 text=$2 seconds=${3:-60}
  for _ in $(seq 1 $((seconds * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no \"$text\" in $seconds s; the app said:
$(cat "$file")"
}

keys="$E2E_TMP/keys"
mkdir -p "$keys"
minisign -G -W -p "$keys/k.pub" -s "$keys/k.key" >/dev/null
port=$(free_port)
base="http://127.0.0.1:$port"
release() { "$repo/scripts/release" --key "$keys/k.key" --url-base "$base/$1" --out "$E2E_TMP/serve/$1" --executable "$2" --page-extension "$extension" --notes "$3" >/dev/null; }

# The installed app: the current version's release, unpacked.
release installed "$host" ""
app="$E2E_TMP/apps/norla"
mkdir -p "$app"
tar -C "$app" -xzf "$E2E_TMP"/serve/installed/norla-*.tar.gz
cp "$app/norla" "$E2E_TMP/installed-norla"
installed_version=$("$app/norla" --version)

# The offers: 9.9.9 as released, and a copy altered after it was signed.
release good "$next" "A test release"
release bad "$next" "A test release"
python3 - "$E2E_TMP"/serve/bad/norla-*.tar.gz <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[len(data) // 2] ^= 0x01
open(path, "wb").write(bytes(data))
PY
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$E2E_TMP/serve" >/dev/null 2>&1 &
pids+=($!)
export NORLA_UPDATE_PUBKEY="$(cat "$keys/k.pub")"

# --- 1 and 2: the tampered offer, then links handed over ---------------------
export NORLA_UPDATE_ENDPOINT="$base/bad/latest.json" NORLA_MCP_PORT=$(free_port)
out1="$E2E_TMP/first.txt"
"$app/norla" >"$out1" 2>&1 &
pids+=($!)
first=$!
wait_for "$out1" "PROBE VERSION $installed_version"
wait_for "$out1" "PROBE BANNER Update available | Version 9.9.9 is ready. | Later,Restart to update" 40
wait_for "$out1" "PROBE DOWNLOAD Started"
wait_for "$out1" "PROBE BANNER Update failed | the update's signature does not match its package | Later,Retry"
wait_for "$out1" "PROBE ROW 9.9.9 is available"
grep -qF "PROBE DOWNLOAD Finished" "$out1" && fail "a package that does not verify was reported finished"
cmp -s "$app/norla" "$E2E_TMP/installed-norla" || fail "the failed update changed the installed app"
[ "$(ls -A "$E2E_TMP/apps")" = norla ] || fail "the failed update left files beside the app: $(ls -A "$E2E_TMP/apps")"
kill -0 "$first" || fail "the app ended after a failed update"

# A second launch hands its link over and ends at once.
timeout 30 "$app/norla" "norla-beta://open?from=second-launch" >"$E2E_TMP/second.txt" 2>&1 ||
  fail "the second launch did not end by itself: $(cat "$E2E_TMP/second.txt")"
wait_for "$out1" 'PROBE DEEPLINK ["norla-beta://open?from=second-launch"]' 20
grep -qF "PROBE" "$E2E_TMP/second.txt" && fail "the second launch opened a window of its own"

# The desktop entry makes the app the scheme's handler.
"$repo/scripts/desktop-entry" "$app/norla" >/dev/null
[ "$(xdg-mime query default x-scheme-handler/norla-beta)" = com.norla.app.beta.desktop ] ||
  fail "the desktop entry is not the norla-beta handler"
timeout 30 xdg-open "norla-beta://open?from=xdg-open" >/dev/null 2>&1 || fail "xdg-open failed"
wait_for "$out1" 'PROBE DEEPLINK ["norla-beta://open?from=xdg-open"]' 20

kill "$first"
wait "$first" 2>/dev/null || true

# --- 3: the intact offer, installed and relaunched into ----------------------
export NORLA_UPDATE_ENDPOINT="$base/good/latest.json"
out2="$E2E_TMP/second-run.txt"
"$app/norla" >"$out2" 2>&1 &
pids+=($!)
old=$!
wait_for "$out2" "PROBE BANNER Update available | Version 9.9.9 is ready. | Later,Restart to update" 40
wait_for "$out2" "PROBE DOT"
wait_for "$out2" "PROBE DOWNLOAD Started"
wait_for "$out2" "PROBE DOWNLOAD Progress"
wait_for "$out2" "PROBE DOWNLOAD Finished"
# The relaunched app writes to the same output: the new version's settings row.
wait_for "$out2" "PROBE VERSION 9.9.9" 60
new=$(grep -o 'E2E-PID [0-9]*' "$out2" | tail -1 | cut -d' ' -f2)
pids+=("$new")
[ "$new" != "$old" ] || fail "the app did not start anew"
kill -0 "$old" 2>/dev/null && fail "the old version still runs beside the new one"
[ "$("$app/norla" --version)" = 9.9.9 ] || fail "the installed app is not 9.9.9"
for _ in $(seq 1 50); do [ -e "$E2E_TMP/apps/.norla.old" ] || break; sleep 0.1; done
[ "$(ls -A "$E2E_TMP/apps")" = norla ] || fail "the update left files beside the app: $(ls -A "$E2E_TMP/apps")"
if grep -E "CRITICAL" "$out2"; then fail "GTK or WebKit complained"; fi
kill "$new"
echo "ok: a tampered update refused, links handed over, 9.9.9 installed and relaunched into"
