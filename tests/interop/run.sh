#!/usr/bin/env bash
# The interoperability test: the official MCP client and a real MCP server, at the versions
# package-lock.json pins, talking through the built shim. Usage: tests/interop/run.sh BUILD_DIR
set -euo pipefail
npm_step=interop
source "$(dirname "$0")/../npm_step.sh"
npm_step_begin "$@"
npm_step_install "the pinned MCP client and server packages" npm ci --no-audit --no-fund

HALVOREN_BUILD_DIR=$build_dir node --test --test-reporter=spec \
  stand_in_server.test.js real_server.test.js failures.test.js reconnect.test.js
