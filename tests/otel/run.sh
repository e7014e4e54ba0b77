#!/usr/bin/env bash
# The trace checked against OpenTelemetry's own definitions: a session through the built shim
# with --halvoren-trace, its file decoded with the OTLP types and attribute names of the
# OpenTelemetry packages that package-lock.json pins. Usage: tests/otel/run.sh BUILD_DIR
set -euo pipefail
npm_step=otel
source "$(dirname "$0")/../npm_step.sh"
npm_step_begin "$@"
npm_step_install "the pinned OpenTelemetry and MCP packages" npm ci --no-audit --no-fund

HALVOREN_BUILD_DIR=$build_dir node --test --test-reporter=spec otlp_file.test.js trace.test.js
