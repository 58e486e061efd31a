#!/usr/bin/env bash
# The assistant's chat page in the real window (interface/tests/desktop/chat.test.ts)
# against the given host; each instance it starts gets private XDG dirs, a
# session bus and a Secret Service of its own.
set -euo pipefail
host=$(realpath "$1")
cd "$(dirname "$0")/../../../interface"
export GDK_BACKEND=x11
if [ -z "${DISPLAY:-}" ]; then
  NORLA_CHAT_HOST="$host" exec xvfb-run -a node_modules/.bin/vitest run -c vitest.desktop.config.ts tests/desktop/chat.test.ts
fi
NORLA_CHAT_HOST="$host" exec node_modules/.bin/vitest run -c vitest.desktop.config.ts tests/desktop/chat.test.ts
