#!/usr/bin/env bash
# Runs the interface's desktop relay tests against the given responder host;
# each instance they start gets private XDG dirs and a session bus of its own.
set -euo pipefail
host=$(realpath "$1")
cd "$(dirname "$0")/../../../interface"
NORLA_RELAY_HOST="$host" exec node_modules/.bin/vitest run -c vitest.desktop.config.ts tests/desktop/mcpEndpoint.test.ts
