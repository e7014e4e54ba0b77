# What the npm-based test steps (tests/*/run.sh) share, sourced by each after it sets npm_step to
# its name: the usage, the built programs they run, the Node.js they run with and the install of
# the packages their package-lock.json pins.

npm_step_fail() {
  echo "$npm_step: FAILED: $*" >&2
  exit 1
}

# npm_step_begin "$@": the one argument is the build directory. Sets build_dir, moves into the
# step's own directory, and puts Node.js 20 or later first on PATH: the system's when it is new
# enough, else the one pinned in tools/node, which scripts/ensure_node.sh installs under the
# build tree (scripts/test.sh has put it first on PATH already; run alone, a step does the same).
npm_step_begin() {
  if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
  fi
  build_dir=$(cd "$1" && pwd)
  cd "$(dirname "$0")"
  local program node_bin
  for program in halvoren_mcp_shim stand_in/halvoren_stand_in_browser; do
    [ -x "$build_dir/$program" ] || npm_step_fail "$build_dir/$program is missing; build first"
  done
  node_bin=$(../../scripts/ensure_node.sh "$build_dir")
  [ "$(command -v node 2>/dev/null)" = "$node_bin/node" ] || PATH="$node_bin:$PATH"
}

# npm_step_install WHAT COMMAND...: runs COMMAND (an npm ci) and fails naming WHAT when it does not
# install. Without the pinned packages there is nothing to test with: that is a failure, never a
# reason to skip. npm's output is kept in the build tree and shown only on a failure.
npm_step_install() {
  local what=$1 log=$build_dir/npm-ci-$npm_step.log
  shift
  "$@" >"$log" 2>&1 && return 0
  cat "$log" >&2
  if grep -Eq 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH|network' "$log"; then
    npm_step_fail "the npm registry ($(npm config get registry)) cannot be reached, so $what" \
                  "cannot be installed. Restore network access (or the npm proxy settings) and" \
                  "run the tests again."
  fi
  npm_step_fail "npm ci could not install $what (output above)"
}
