#!/usr/bin/env bash
# The real executable: creates its app data dir (with parents), leaves an
# existing one alone, loads the page (its first native call), and stops with
# the fatal messages when the dir cannot be had.
source "$(dirname "$0")/lib.sh"
norla=$1

# Waits until the app logs the page's first command, then stops it.
start_and_wait() {
  local log=$1
  # The app itself must end before the next start: it runs once per session.
  (NORLA_LOG=1 exec_desktop "$norla") >"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 600); do
    if grep -q "norla debug: command " "$log"; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  cat "$log" >&2
  fail "the page never called the shell"
}

# A fresh start creates the dir with its missing parents.
export XDG_DATA_HOME="$E2E_TMP/deep/er/data"
start_and_wait "$E2E_TMP/first.log"
[ -d "$XDG_DATA_HOME/com.norla.app.beta" ] || fail "app data dir was not created"

# A second start leaves what is there.
echo "keep" >"$XDG_DATA_HOME/com.norla.app.beta/mcp_token"
start_and_wait "$E2E_TMP/second.log"
[ "$(cat "$XDG_DATA_HOME/com.norla.app.beta/mcp_token")" = keep ] || fail "existing content was changed"

# The app data dir cannot be created: fatal, non-zero, with the system error.
touch "$E2E_TMP/blocker"
set +e
XDG_DATA_HOME="$E2E_TMP/blocker/data" with_desktop "$norla" >"$E2E_TMP/fatal.log" 2>&1
status=$?
set -e
[ "$status" -ne 0 ] || fail "start-up went on without an app data dir"
grep -q "^failed to create app data dir: Not a directory" "$E2E_TMP/fatal.log" || fail "$(cat "$E2E_TMP/fatal.log")"

# No XDG_DATA_HOME and no HOME: the dir cannot be resolved.
set +e
env -u XDG_DATA_HOME -u HOME bash -c "$(declare -f with_desktop); with_desktop '$norla'" >"$E2E_TMP/nohome.log" 2>&1
status=$?
set -e
[ "$status" -ne 0 ] || fail "start-up went on without a home"
grep -q "^failed to get app data dir" "$E2E_TMP/nohome.log" || fail "$(cat "$E2E_TMP/nohome.log")"
echo "ok"
