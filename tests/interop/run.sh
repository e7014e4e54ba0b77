#!/usr/bin/env bash
# The interoperability test: the official MCP client and a real MCP server, at the versions
# package-lock.json pins, talking through the built shim. Usage: tests/interop/run.sh BUILD_DIR
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
cd "$(dirname "$0")"

for program in halvoren_mcp_shim stand_in/halvoren_stand_in_browser; do
  if [ ! -x "$build_dir/$program" ]; then
    echo "interop: $build_dir/$program is missing; build first" >&2
    exit 1
  fi
done
# Node.js 20 or later: the system's when it is new enough, else the one pinned in tools/node,
# which scripts/ensure_node.sh installs under the build tree (scripts/test.sh has put it first on
# PATH already; run alone, this step does the same).
node_bin=$(../../scripts/ensure_node.sh "$build_dir")
[ "$(command -v node 2>/dev/null)" = "$node_bin/node" ] || PATH="$node_bin:$PATH"

# Without the pinned packages there is no client to test with: that is a failure, never a
# reason to skip.
npm_log=$(mktemp)
trap 'rm -f "$npm_log"' EXIT
if ! npm ci --no-audit --no-fund >"$npm_log" 2>&1; then
  cat "$npm_log" >&2
  if grep -Eq 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH|network' "$npm_log"; then
    echo "interop: FAILED: the npm registry ($(npm config get registry)) cannot be reached, so" \
         "the MCP client and server packages cannot be installed. Restore network access (or" \
         "the npm proxy settings) and run the tests again." >&2
  else
    echo "interop: FAILED: npm ci could not install the pinned packages (output above)" >&2
  fi
  exit 1
fi

HALVOREN_BUILD_DIR=$build_dir node --test --test-reporter=spec \
  stand_in_server.test.js real_server.test.js failures.test.js reconnect.test.js
