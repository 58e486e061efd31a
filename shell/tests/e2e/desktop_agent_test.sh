#!/usr/bin/env bash
# The interface's desktop suite in the real window: an outside agent drives
# the built executable (and the reload host) with the official MCP client, and
# the interface's own checks drive the window with keys and clicks (ui_host).
source "$(dirname "$0")/lib.sh"
norla=$(realpath "$1")
host=$(realpath "$2")
ui_host=$(realpath "$3")
iface=$(cd "$(dirname "$0")/../../../interface" && pwd)
vitest="$iface/node_modules/.bin/vitest"
[ -x "$vitest" ] || fail "the interface's packages are missing: run scripts/setup"
cd "$iface"
NORLA_EXE="$norla" NORLA_MCP_HOST="$host" NORLA_UI_HOST="$ui_host" with_desktop "$vitest" run -c vitest.desktop.config.ts tests/desktop
