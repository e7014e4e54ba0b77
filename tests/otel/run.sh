#!/usr/bin/env bash
# The trace checked against OpenTelemetry's own definitions: a session through the built shim
# with --halvoren-trace, its file decoded with the OTLP types and attribute names of the
# OpenTelemetry packages that package-lock.json pins. Usage: tests/otel/run.sh BUILD_DIR
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
cd "$(dirname "$0")"

for program in halvoren_mcp_shim stand_in/halvoren_stand_in_browser; do
  if [ ! -x "$build_dir/$program" ]; then
    echo "otel: $build_dir/$program is missing; build first" >&2
    exit 1
  fi
done
# Node.js 20 or later: the system's when it is new enough, else the one pinned in tools/node
# (scripts/test.sh has put it first on PATH already; run alone, this step does the same).
node_bin=$(../../scripts/ensure_node.sh "$build_dir")
[ "$(command -v node 2>/dev/null)" = "$node_bin/node" ] || PATH="$node_bin:$PATH"

# Without the pinned packages there is nothing to check the trace against: that is a failure,
# never a reason to skip.
npm_log=$(mktemp)
trap 'rm -f "$npm_log"' EXIT
if ! npm ci --no-audit --no-fund >"$npm_log" 2>&1; then
  cat "$npm_log" >&2
  if grep -Eq 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH|network' "$npm_log"; then
    echo "otel: FAILED: the npm registry ($(npm config get registry)) cannot be reached, so" \
         "the OpenTelemetry and MCP packages cannot be installed. Restore network access (or" \
         "the npm proxy settings) and run the tests again." >&2
  else
    echo "otel: FAILED: npm ci could not install the pinned packages (output above)" >&2
  fi
  exit 1
fi

HALVOREN_BUILD_DIR=$build_dir node --test --test-reporter=spec otlp_file.test.js trace.test.js
