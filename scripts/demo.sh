#!/usr/bin/env bash
# Shows the shim at work. Usage: scripts/demo.sh BUILD_DIR
set -uo pipefail
build_dir=${1:-build}
shim="$build_dir/halvoren_mcp_shim"

echo "== check mode against a control directory where no browser runs =="
echo "\$ halvoren_mcp_shim --halvoren-check --halvoren-control-dir=<empty dir>"
empty=$(mktemp -d)
"$shim" --halvoren-check --halvoren-control-dir="$empty"
echo "(exit status $?)"
rmdir "$empty"
