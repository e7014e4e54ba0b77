#!/bin/sh
# Starts the shim on the MCP client's own stdin and stdout and leaves the shim's pid and exit
# status in RECORD_DIR, since the client's transport keeps neither once it has closed.
# Usage: shim_launcher.sh RECORD_DIR SHIM [ARG...]
record_dir=$1
shift
# The inner shell writes its own pid and then becomes the shim, so that pid is the shim's.
sh -c 'echo $$ >"$0/pid" && exec "$@"' "$record_dir" "$@"
status=$?
echo "$status" >"$record_dir/status"
exit "$status"
