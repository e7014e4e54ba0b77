#!/usr/bin/env bash
# Real MCP client apps, not only the SDK: Claude Code's and opencode's command-line clients, at
# the versions package-lock.json pins, register the built shim the way a user would, report it
# connected while the stand-in browser runs, and once the browser is gone show the shim's reason.
# Usage: tests/client_app/run.sh BUILD_DIR
set -euo pipefail
npm_step=client_app
source "$(dirname "$0")/../npm_step.sh"
npm_step_begin "$@"
here=$(pwd)
fail() { npm_step_fail "$@"; }
shim=$build_dir/halvoren_mcp_shim
browser=$build_dir/stand_in/halvoren_stand_in_browser

scratch=
browser_pid=
cleanup() {
  if [ -n "$browser_pid" ]; then
    kill -TERM "$browser_pid" 2>/dev/null || true
    wait "$browser_pid" 2>/dev/null || true
  fi
  [ -z "$scratch" ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Everything a client writes (its config, its trust records, its logs, its temporary files)
# goes below this one directory, never into the user's HOME; each client has a HOME of its own
# there, so that neither reads the other's settings. It sits directly under /tmp so that the
# stand-in's socket path stays far below the 103 bytes a Unix socket address holds.
scratch=$(mktemp -d /tmp/halvoren-client-app.XXXXXX)
mkdir -p "$scratch/claude/home" "$scratch/claude/tmp" "$scratch/opencode/home" \
         "$scratch/opencode/tmp" "$scratch/project"
control_dir=$scratch/control
project=$(cd "$scratch/project" && pwd -P)
# opencode makes its directories under the XDG base directories even to print its version, as
# its install script does to try the binary it placed: while installing, those point here too.
installing=(env XDG_CONFIG_HOME="$scratch/install/config" XDG_CACHE_HOME="$scratch/install/cache"
            XDG_DATA_HOME="$scratch/install/data" XDG_STATE_HOME="$scratch/install/state")

# --include=optional overrides an omit=optional in the user's npm settings, since each
# client's native binary comes in an optional per-platform package. npm ci wants every optional
# package of opencode-ai in the lock file; the registry these tests install from serves only its
# Linux ones, so the others are listed there by name, version, os, cpu and libc alone (npm ci never
# fetches them here). After an `npm install` of a newer opencode-ai, add those entries again.
npm_step_install "the pinned clients" "${installing[@]}" npm ci --include=optional --no-audit --no-fund

# Each package ships a stub in place of the native binary and copies the binary over it from its
# install script; npm skips that script where install scripts are off (ignore-scripts, or npm 12
# and later by default), and the stub then only prints advice. The script is the package's own
# way to place the binary, so run it by hand in that case.
native_version() {
  local version
  version=$("${installing[@]}" "$1" --version 2>/dev/null) || true
  echo "${version%% *}"
}
place_native_binary() { # PACKAGE BINARY INSTALL_SCRIPT; prints the pinned version
  local package_dir=$here/node_modules/$1 pinned version
  pinned=$(node -p "require('./package-lock.json').packages['node_modules/$1'].version")
  if [ "$(native_version "$package_dir/$2")" != "$pinned" ]; then
    echo "client_app: placing $1's native binary (its install script did not run)" >&2
    "${installing[@]}" node "$package_dir/$3" >&2 || true
    version=$(native_version "$package_dir/$2")
    [ "$version" = "$pinned" ] ||
      fail "$1 $pinned does not run after npm ci and its $3 (it says: '${version:-nothing}');" \
           "see $package_dir/$3 for where it expects the native binary"
  fi
  echo "$pinned"
}
claude_version=$(place_native_binary @anthropic-ai/claude-code bin/claude.exe install.cjs)
opencode_version=$(place_native_binary opencode-ai bin/opencode.exe postinstall.mjs)
claude=$here/node_modules/@anthropic-ai/claude-code/bin/claude.exe
opencode=$here/node_modules/opencode-ai/bin/opencode.exe

# A clean environment: nothing of the user's client settings, keys or proxies reaches a client,
# and the traffic it would make beyond what these commands need is switched off.
client_env() { # DIR: the start of an env command line with a HOME and TMPDIR below DIR
  printf '%s\0' env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$1/home" \
    XDG_CONFIG_HOME="$1/home/.config" XDG_CACHE_HOME="$1/home/.cache" \
    XDG_DATA_HOME="$1/home/.local/share" XDG_STATE_HOME="$1/home/.local/state" TMPDIR="$1/tmp"
}
mapfile -d '' claude_env < <(client_env "$scratch/claude")
claude_env+=(CLAUDE_CONFIG_DIR="$scratch/claude/home/.claude" CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1)
mapfile -d '' opencode_env < <(client_env "$scratch/opencode")
opencode_env+=(OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_MODELS_FETCH=1)
run_claude() {
  (cd "$project" && "${claude_env[@]}" "$claude" "$@")
}
run_opencode() {
  (cd "$project" && "${opencode_env[@]}" "$opencode" "$@" </dev/null)
}

# The stand-in says "ready DIR" once it accepts connections; the read waits for exactly that
# (or for its end of the pipe closing, should it fail to start). Only a hung stand-in meets the
# bound, which keeps make test from waiting forever.
mkfifo "$scratch/ready"
"$browser" --control-dir="$control_dir" >"$scratch/ready" &
browser_pid=$!
exec {ready_fd}<"$scratch/ready"
ready=
read -r -t 60 ready <&"$ready_fd" || true
[ "$ready" = "ready $control_dir" ] ||
  fail "the stand-in browser did not start on $control_dir (it said '${ready}')"

command_line="$shim --halvoren-control-dir=$control_dir"
echo "client_app: Claude Code $claude_version and opencode $opencode_version register $shim"
run_claude mcp add --scope user halvoren-browser -- "$shim" "--halvoren-control-dir=$control_dir" ||
  fail "claude mcp add did not register the shim (output above)"
run_opencode mcp add halvoren-browser -- "$shim" "--halvoren-control-dir=$control_dir" ||
  fail "opencode mcp add did not register the shim (output above)"

# Claude Code starts no user-scope stdio server in a folder the user has not trusted (mcp list
# then says "Not checked"). Accepting its trust dialog records exactly this in its config file,
# the record the client itself names when it asks for trust; no dialog can be answered here.
"${claude_env[@]}" "$(command -v node)" -e '
  const fs = require("fs");
  const file = process.env.CLAUDE_CONFIG_DIR + "/.claude.json";
  const config = JSON.parse(fs.readFileSync(file, "utf8"));
  config.projects = { ...config.projects, [process.argv[1]]: { hasTrustDialogAccepted: true } };
  fs.writeFileSync(file, JSON.stringify(config, null, 2));
' "$project" || fail "could not record the trust for $project in Claude Code's config"

# What the shim printed on stderr, as Claude Code's logs keep it.
shim_said() {
  local said
  said=$(grep -rhoE 'halvoren_mcp_shim: [^"\\]*' "$scratch/claude/home" | sort -u) || true
  echo "the shim said: ${said:-nothing Claude Code logged}"
}
# Each client's whole listing on standard output, compared with what a user is to see. opencode
# colours parts of it even when it goes to a pipe; the colours are dropped before comparing.
expect_listing() { # CLIENT EXPECTED
  local listing
  "run_$1" mcp list >"$scratch/listing" 2>"$scratch/stderr" ||
    fail "$1 mcp list failed with status $?: $(cat "$scratch/stderr")"
  listing=$(sed 's/\x1b\[[0-9;]*m//g' "$scratch/listing")
  echo "$listing"
  [ "$listing" = "$2" ] && return 0
  echo "client_app: $1 mcp list printed (-) where this was expected (+):" >&2
  diff <(echo "$listing") <(echo "$2") | sed -n 's/^</-/p; s/^>/+/p' >&2 || true
  if [ "$1" = claude ]; then
    [[ $listing != *"Not checked"* ]] ||
      fail "Claude Code did not start the shim because it does not count $project as trusted;" \
           "this version must keep its trust record elsewhere than projects[DIR].hasTrustDialogAccepted"
    fail "claude mcp list is not as expected; $(shim_said)"
  fi
  fail "opencode mcp list is not as expected"
}
claude_listing() { # STATUS
  printf 'Checking MCP server health…\n\nhalvoren-browser: %s - %s\n' "$command_line" "$1"
}
opencode_listing() { # STATUS [REASON]
  echo "┌  MCP Servers"
  echo "│"
  echo "●  $1"
  [ -z "${2:-}" ] || echo "│      $2"
  echo "│      $command_line"
  echo "│"
  echo "└  1 server(s)"
}

expect_listing claude "$(claude_listing '✔ Connected')"
expect_listing opencode "$(opencode_listing '✓ halvoren-browser connected')"

# The browser removes its control files on SIGTERM; once it has exited, the shim finds none.
kill -TERM "$browser_pid"
wait "$browser_pid" || true
browser_pid=
exec {ready_fd}<&-

# Each client shows the shim's own reason: the shim answers their requests with it as a JSON-RPC
# error, where a bare exit would leave them saying only that the connection closed.
message='The Halvoren browser is not running (no control.json).'
expect_listing claude "$(claude_listing "✘ Failed to connect — -31000: $message")"
expect_listing opencode "$(opencode_listing '✗ halvoren-browser failed' "MCP error -31000: $message")"
# And its stderr line still goes where Claude Code keeps a server's stderr: its logs.
grep -rqF "halvoren_mcp_shim: $message" "$scratch/claude/home" ||
  fail "Claude Code's logs do not hold the shim's 'halvoren_mcp_shim: $message'; $(shim_said)"
echo "client_app: passed"
