#!/usr/bin/env bash
# An outside agent through the real app: the interface's desktop suite drives
# the built executable (and the reload host) with the official MCP client.
source "$(dirname "$0")/lib.sh"
norla=$(realpath "$1")
host=$(realpath "$2")
iface=$(cd "$(dirname "$0")/../../../interface" && pwd)
vitest="$iface/node_modules/.bin/vitest"
[ -x "$vitest" ] || fail "the interface's packages are missing: run scripts/setup"
cd "$iface"
NORLA_EXE="$norla" NORLA_MCP_HOST="$host" with_desktop "$vitest" run -c vitest.desktop.config.ts tests/desktop
