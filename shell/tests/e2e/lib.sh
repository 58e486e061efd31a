# Shared by the desktop tests: a private home and XDG dirs, a display and a
# session bus of the test's own when the caller did not provide them.
set -euo pipefail

E2E_TMP=$(mktemp -d /tmp/norla-e2e.XXXXXX)
# Web processes may still be writing their caches as they exit.
trap 'rm -rf "$E2E_TMP" 2>/dev/null || true' EXIT
export HOME="$E2E_TMP/home" XDG_DATA_HOME="$E2E_TMP/data" XDG_CACHE_HOME="$E2E_TMP/cache" \
  XDG_CONFIG_HOME="$E2E_TMP/config" XDG_RUNTIME_DIR="$E2E_TMP/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export GTK_A11Y=none WEBKIT_A11Y_BUS_ADDRESS= GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1

# Runs a command under a display and a session bus.
with_desktop() {
  local cmd=("$@")
  if [ -z "${DISPLAY:-}" ]; then cmd=(xvfb-run -a "${cmd[@]}"); fi
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then cmd=(dbus-run-session -- "${cmd[@]}"); fi
  "${cmd[@]}"
}

# As with_desktop, in place of the calling shell: started as `( exec_desktop
# app ) &`, the job's pid is the app's (or its xvfb-run's), so killing it ends
# the app rather than only the subshell around it.
exec_desktop() {
  local cmd=("$@")
  if [ -z "${DISPLAY:-}" ]; then cmd=(xvfb-run -a "${cmd[@]}"); fi
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then cmd=(dbus-run-session -- "${cmd[@]}"); fi
  exec "${cmd[@]}"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A stand-in default browser: records every address the shell opens.
export NORLA_E2E_OPENED="$E2E_TMP/opened.txt"
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
cat >"$XDG_DATA_HOME/applications/norla-test-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Test browser
Exec=/bin/sh -c 'echo "\$1" >> "$NORLA_E2E_OPENED"' sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;inode/directory;text/plain;text/html;application/octet-stream;
DESKTOP
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/http=norla-test-browser.desktop
x-scheme-handler/https=norla-test-browser.desktop
x-scheme-handler/mailto=norla-test-browser.desktop
x-scheme-handler/tel=norla-test-browser.desktop
inode/directory=norla-test-browser.desktop
text/plain=norla-test-browser.desktop
text/html=norla-test-browser.desktop
application/octet-stream=norla-test-browser.desktop
MIME
