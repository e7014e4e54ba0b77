#!/usr/bin/env bash
# A real MCP client app, not only the SDK: Claude Code's command-line client, at the version
# package-lock.json pins, registers the built shim the way a user would and reports it connected
# while the stand-in browser runs, and not connected once the browser is gone.
# Usage: tests/client_app/run.sh BUILD_DIR
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
cd "$(dirname "$0")"
here=$(pwd)

fail() {
  echo "client_app: FAILED: $*" >&2
  exit 1
}

shim=$build_dir/halvoren_mcp_shim
browser=$build_dir/stand_in/halvoren_stand_in_browser
for program in "$shim" "$browser"; do
  [ -x "$program" ] || fail "$program is missing; build first"
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  fail "node and npm are needed (scripts/install_deps.sh test installs them)"
fi

scratch=
browser_pid=
npm_log=$(mktemp)
cleanup() {
  if [ -n "$browser_pid" ]; then
    kill -TERM "$browser_pid" 2>/dev/null || true
    wait "$browser_pid" 2>/dev/null || true
  fi
  [ -z "$scratch" ] || rm -rf "$scratch"
  rm -f "$npm_log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Without the pinned client there is nothing to test with: that is a failure, never a reason to
# skip. --include=optional overrides an omit=optional in the user's npm settings, since the
# client's native binary comes in an optional per-platform package.
if ! npm ci --include=optional --no-audit --no-fund >"$npm_log" 2>&1; then
  cat "$npm_log" >&2
  if grep -Eq 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH|network' "$npm_log"; then
    fail "the npm registry ($(npm config get registry)) cannot be reached, so Claude Code" \
         "cannot be installed. Restore network access (or the npm proxy settings) and run the" \
         "tests again."
  fi
  fail "npm ci could not install the pinned Claude Code (output above)"
fi

# The package ships a stub in place of the native binary and copies the binary over it from its
# install script; npm skips that script where install scripts are off (ignore-scripts, or npm 12
# and later by default), and the stub then only prints advice. The script is the package's own
# way to place the binary, so run it by hand in that case.
package_dir=$here/node_modules/@anthropic-ai/claude-code
claude=$package_dir/bin/claude.exe
pinned=$(node -p 'require("./package-lock.json").packages["node_modules/@anthropic-ai/claude-code"].version')
client_version() { "$claude" --version 2>/dev/null || true; }
if [[ $(client_version) != "$pinned "* ]]; then
  echo "client_app: placing Claude Code's native binary (its install script did not run)"
  node "$package_dir/install.cjs" || true
  version=$(client_version)
  [[ $version == "$pinned "* ]] ||
    fail "Claude Code $pinned does not run after npm ci and its install.cjs (it says:" \
         "'${version:-nothing}'); see $package_dir/install.cjs for where it expects the native binary"
fi

# Everything the client writes (its config, its trust records, its logs, its temporary files)
# goes below this one directory, never into the user's HOME. It sits directly under /tmp so
# that the stand-in's socket path stays far below the 103 bytes a Unix socket address holds.
scratch=$(mktemp -d /tmp/halvoren-client-app.XXXXXX)
mkdir "$scratch/home" "$scratch/tmp" "$scratch/project"
control_dir=$scratch/control
project=$(cd "$scratch/project" && pwd -P)

# A clean environment: nothing of the user's Claude Code settings, keys or proxies reaches the
# client, and the traffic it would make beyond what these commands need is switched off.
claude_env=(
  env -i
  PATH=/usr/bin:/bin
  LANG=C.UTF-8
  HOME="$scratch/home"
  CLAUDE_CONFIG_DIR="$scratch/home/.claude"
  XDG_CONFIG_HOME="$scratch/home/.config"
  XDG_CACHE_HOME="$scratch/home/.cache"
  XDG_DATA_HOME="$scratch/home/.local/share"
  XDG_STATE_HOME="$scratch/home/.local/state"
  TMPDIR="$scratch/tmp"
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
)
run_claude() {
  (cd "$project" && "${claude_env[@]}" "$claude" "$@")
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

echo "client_app: Claude Code $pinned registers $shim"
run_claude mcp add --scope user halvoren-browser -- "$shim" "--halvoren-control-dir=$control_dir" ||
  fail "claude mcp add did not register the shim (output above)"

# The client starts no user-scope stdio server in a folder the user has not trusted (mcp list
# then says "Not checked"). Accepting its trust dialog records exactly this in its config file,
# the record the client itself names when it asks for trust; no dialog can be answered here.
"${claude_env[@]}" "$(command -v node)" -e '
  const fs = require("fs");
  const file = process.env.CLAUDE_CONFIG_DIR + "/.claude.json";
  const config = JSON.parse(fs.readFileSync(file, "utf8"));
  config.projects = { ...config.projects, [process.argv[1]]: { hasTrustDialogAccepted: true } };
  fs.writeFileSync(file, JSON.stringify(config, null, 2));
' "$project" || fail "could not record the trust for $project in the client's config"

server_line() {
  grep -E '^halvoren-browser: ' <<<"$1" || true
}
# What the shim printed on stderr, as the client's logs under the scratch HOME keep it.
shim_said() {
  local said
  said=$(grep -rhoE 'halvoren_mcp_shim: [^"\\]*' "$scratch/home" | sort -u) || true
  echo "the shim said: ${said:-nothing the client logged}"
}

listing=$(run_claude mcp list 2>&1) || fail "claude mcp list failed: $listing"
echo "$listing"
line=$(server_line "$listing")
[ -n "$line" ] || fail "claude mcp list does not list the shim at all"
if [[ $line == *"Not checked"* ]]; then
  fail "Claude Code did not start the shim because it does not count $project as trusted;" \
       "this version must keep its trust record elsewhere than projects[DIR].hasTrustDialogAccepted"
fi
[[ $line =~ [^[:alpha:]]Connected$ ]] ||
  fail "claude mcp list does not report the shim connected while the stand-in browser runs;" \
       "$(shim_said)"

# The browser removes its control files on SIGTERM; once it has exited, the shim finds none.
kill -TERM "$browser_pid"
wait "$browser_pid" || true
browser_pid=
exec {ready_fd}<&-

listing=$(run_claude mcp list 2>&1) || fail "claude mcp list failed: $listing"
echo "$listing"
line=$(server_line "$listing")
[ -n "$line" ] || fail "claude mcp list no longer lists the shim at all"
[[ ! $line =~ [^[:alpha:]]Connected$ ]] ||
  fail "claude mcp list still reports the shim connected after the stand-in browser stopped"
# And the reason is the shim's own: the client keeps a server's stderr in its logs.
message='halvoren_mcp_shim: The Halvoren browser is not running (no control.json).'
grep -rqF "$message" "$scratch/home" ||
  fail "Claude Code's logs do not hold the shim's '$message'; $(shim_said)"
echo "client_app: passed"
