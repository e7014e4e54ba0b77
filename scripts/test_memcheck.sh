#!/usr/bin/env bash
# Runs the shim under valgrind's memcheck against a scripted browser (socat running a small
# shell script): a relay session that echoes a quarter MiB, a passing check-mode run and a
# refused hello. Any memory error, and any leak of any kind, fails the step.
# Usage: scripts/test_memcheck.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/need.sh
need test cmake valgrind socat readelf
# Relative to the checkout, or absolute; every path below is absolute.
build_dir=$(realpath -m "${1:-build}")
# memcheck follows malloc only through the dynamic loader, so the shim is built again here,
# linked dynamically (BUILD_DIR-memcheck), whatever the main build does.
memcheck_dir="$build_dir-memcheck"
cmake -S . -B "$memcheck_dir" -DHALVOREN_STATIC=OFF -DHALVOREN_TESTS=OFF >/dev/null
cmake --build "$memcheck_dir" -j "$(nproc)" --target halvoren_mcp_shim
shim="$memcheck_dir/halvoren_mcp_shim"
if ! readelf -l "$shim" | grep -q INTERP; then
  echo "memcheck: $shim is linked statically; valgrind would see none of its allocations" >&2
  exit 1
fi
memcheck=(valgrind --tool=memcheck --quiet --leak-check=full --show-leak-kinds=all
          --errors-for-leak-kinds=all --error-exitcode=99)

# Short, so that the socket path fits an address.
work=$(mktemp -d /tmp/hvmem.XXXXXX)
browser_pid=
cleanup() {
  [ -n "$browser_pid" ] && kill "$browser_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

printf '{"channel":"%s/control.sock","pid":%d,"protocol":1}' "$work" $$ >"$work/control.json"
# The token shares no eight bytes with the browser's words below, which would show as [token].
echo valgrind-run-secret >"$work/control.token"
payload_bytes=262144
head -c "$payload_bytes" /dev/urandom >"$work/payload"

# The browser side of one connection: it answers the hello and then does what the case needs.
cat >"$work/relay_browser.sh" <<EOF_SCRIPT
#!/usr/bin/env bash
IFS= read -r hello
printf '{"result":{}}\n'
# Everything back, then the end of the connection ends the relay. The payload is smaller than the
# buffers on the way, so the shim never waits on a write while the echo waits on it.
head -c $payload_bytes
EOF_SCRIPT
cat >"$work/check_browser.sh" <<'EOF_SCRIPT'
#!/usr/bin/env bash
IFS= read -r hello
printf '{"result":{"browserVersion":"memcheck"}}\n'
IFS= read -r initialize
printf '{"id":"hv-check-init","result":{}}\n'
IFS= read -r tools_list
printf '{"id":"hv-check-tools","result":{"tools":[%s{}]}}\n' "$(printf '{},%.0s' {1..22})"
EOF_SCRIPT
cat >"$work/refusing_browser.sh" <<'EOF_SCRIPT'
#!/usr/bin/env bash
IFS= read -r hello
printf '{"error":{"message":"memcheck says no"}}\n'
EOF_SCRIPT
chmod +x "$work"/*.sh

# Serves one connection with the script, in the background, once socat listens (10 s at most).
serve() {
  rm -f "$work/control.sock"
  socat UNIX-LISTEN:"$work/control.sock",unlink-early EXEC:"$work/$1" &
  browser_pid=$!
  local waited=0
  until [ -S "$work/control.sock" ]; do
    if ! kill -0 "$browser_pid" 2>/dev/null; then
      echo "memcheck: socat ended before it listened on $work/control.sock" >&2
      exit 1
    fi
    if [ "$waited" -ge 200 ]; then
      echo "memcheck: socat did not listen on $work/control.sock within 10 s" >&2
      exit 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
}

# The scripted browser ends with its connection; one the shim never made is ended after 10 s.
end_browser() {
  local waited=0
  while kill -0 "$browser_pid" 2>/dev/null && [ "$waited" -lt 200 ]; do
    sleep 0.05
    waited=$((waited + 1))
  done
  kill "$browser_pid" 2>/dev/null || true
  wait "$browser_pid" 2>/dev/null || true
  browser_pid=
}

# run NAME EXPECTED_STATUS ARGS...: the shim under memcheck, stdin from $work/in.
run() {
  local name=$1 expected=$2 status=0
  shift 2
  echo "-- $name"
  "${memcheck[@]}" "$shim" --halvoren-control-dir="$work" "$@" <"$work/in" \
    >"$work/out" 2>"$work/err" || status=$?
  end_browser
  if [ "$status" -ne "$expected" ]; then
    cat "$work/err"
    echo "memcheck: $name ended with status $status, expected $expected" >&2
    exit 1
  fi
}

cp "$work/payload" "$work/in"
serve relay_browser.sh
run "relay session" 0
cmp "$work/payload" "$work/out"
[ ! -s "$work/err" ]

: >"$work/in"
serve check_browser.sh
run "check mode" 0 --halvoren-check
grep -qx '{"browserVersion":"memcheck","ok":true,"tools":23}' "$work/out"
[ ! -s "$work/err" ]

serve refusing_browser.sh
run "refused hello" 1
grep -qx 'halvoren_mcp_shim: hello failed: memcheck says no' "$work/err"
echo "memcheck: no errors, no leaks"
