#!/usr/bin/env bash
# Shows the shim at work against the stand-in browser: a check-mode run, then a short MCP
# session relayed through the shim. Usage: scripts/demo.sh BUILD_DIR
set -euo pipefail
build_dir=${1:-build}
shim="$build_dir/halvoren_mcp_shim"
browser="$build_dir/stand_in/halvoren_stand_in_browser"

control_dir=$(mktemp -d /tmp/halvoren-demo.XXXXXX)
browser_pid=
cleanup() {
  [ -n "$browser_pid" ] && kill "$browser_pid" 2>/dev/null && wait "$browser_pid" 2>/dev/null
  rm -rf "$control_dir"
}
trap cleanup EXIT

echo "== starting the stand-in browser on $control_dir"
coproc BROWSER { exec "$browser" --control-dir="$control_dir"; }
browser_pid=$BROWSER_PID
ready=
if ! read -r -t 30 ready <&"${BROWSER[0]}"; then
  echo "demo: the stand-in browser did not say it was ready within 30 s" >&2
  exit 1
fi
echo "$ready"

echo
echo "== check mode: halvoren_mcp_shim --halvoren-check --halvoren-control-dir=$control_dir"
"$shim" --halvoren-check --halvoren-control-dir="$control_dir"
echo "(exit status $?)"

echo
echo "== relay mode: an MCP session through the shim (answers cut at 160 characters)"
session='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"demo","version":"1.0.0"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}
{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello from the demo"}}}'
printf '%s\n' "$session" | sed 's/^/-> /' | cut -c1-160
printf '%s\n' "$session" | "$shim" --halvoren-control-dir="$control_dir" | sed 's/^/<- /' | cut -c1-160
echo "(exit status ${PIPESTATUS[1]})"

echo
echo "== the same check with no browser running"
kill "$browser_pid"; wait "$browser_pid" 2>/dev/null || true; browser_pid=
"$shim" --halvoren-check --halvoren-control-dir="$control_dir" || echo "(exit status $?)"
