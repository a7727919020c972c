#!/usr/bin/env bash
# Usage: with_demo_server.sh <mcp_demo_server> <command...>
# Starts the demo MCP server, exports MCP_URL for its endpoint, runs the command, stops it.
set -euo pipefail
server=$1
shift
out=$(mktemp)
"$server" >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT

deadline=$((SECONDS + 30))
until grep -q '^PORT=' "$out"; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "with_demo_server: the server exited before listening" >&2
    cat "$out" >&2
    exit 1
  fi
  if ((SECONDS > deadline)); then
    echo "with_demo_server: no port within 30 s" >&2
    exit 1
  fi
  sleep 0.05
done
port=$(sed -n 's/^PORT=//p' "$out" | head -n 1)
export MCP_URL="http://127.0.0.1:${port}/demo/mcp"
"$@"
