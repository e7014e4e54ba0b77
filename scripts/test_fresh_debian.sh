#!/usr/bin/env bash
# Runs the README's two commands, `make demo` and then `make test`, as root in a minimal Debian
# root file system that holds nothing but the base system (debootstrap's minbase) and make, to
# show that on a fresh machine they install all they need and pass. The root file system is made
# afresh for every run, from this machine's own apt sources, in a temporary directory that is
# removed at the end; a clean clone of the repository's committed HEAD is copied in (changes not
# committed are not part of the run). Each step's result and time are reported at the end.
#
# Usage: scripts/test_fresh_debian.sh [--ci] [--keep] SUITE      SUITE: bookworm or trixie
#   --ci    `make demo`, then only the build and the CTest suite (scripts/test.sh --ctest-only)
#           instead of the whole `make test`; CI runs this
#   --keep  leave the root file system in place afterwards, to look around in it
# Environment:
#   FRESH_DEBIAN_DIR      where the root file systems are made (default /var/tmp)
#   FRESH_DEBIAN_CACHE    downloaded packages kept for the next run (default
#                         /var/cache/halvoren-fresh-debian; only .deb files, checked by apt);
#                         one run of a release at a time uses it, another one downloads afresh
#   MIRROR, SECURITY_MIRROR   the archive and its security updates, instead of the ones the
#                         machine's apt sources name
#   FRESH_DEBIAN_FAIL=STEP    make that step (demo or test) fail on purpose after it ran, to
#                         see the clean-up work
#
# Needs root (debootstrap, mount, chroot); installs debootstrap on this machine when missing.
# Whatever happens, every mount it made is gone when it ends (the EXIT trap), and whatever still
# runs in the root file system is ended first.
set -euo pipefail

usage() {
  echo "usage: $0 [--ci] [--keep] bookworm|trixie" >&2
  exit 2
}
ci=false
keep=false
suite=
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) ci=true ;;
    --keep) keep=true ;;
    bookworm | trixie) [ -z "$suite" ] || usage; suite=$1 ;;
    *) usage ;;
  esac
  shift
done
[ -n "$suite" ] || usage
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: must run as root (debootstrap, mount and chroot need it)" >&2
  exit 1
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/need.sh"
need - git
mode=full
$ci && mode=ci

# --- this machine's apt sources ---------------------------------------------------------------

# Prints "URI SUITE" for every binary package source this machine's apt reads, in either format.
apt_sources() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk '
      function flush(   i, j, nu, ns, uris, suites) {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && enabled !~ /^[ \t]*no/) {
          nu = split(u, uris, /[ \t]+/); ns = split(s, suites, /[ \t]+/)
          for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++)
            if (uris[i] != "" && suites[j] != "") print uris[i], suites[j]
        }
        types = u = s = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      tolower($1) == "types:" { sub(/^[^:]*:/, ""); types = $0 }
      tolower($1) == "uris:" { sub(/^[^:]*:/, ""); u = $0 }
      tolower($1) == "suites:" { sub(/^[^:]*:/, ""); s = $0 }
      tolower($1) == "enabled:" { sub(/^[^:]*:/, ""); enabled = $0 }
      END { flush() }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$file" | awk '$1 == "deb" && NF >= 3 { print $2, $3 }'
  done
}

# The archive is the source of a release itself (a suite without "-updates", "-security" and
# the like); security updates come from the source of a "-security" suite.
sources=$(apt_sources)
mirror=${MIRROR:-$(awk '$2 !~ /-/ { print $1; exit }' <<<"$sources")}
security_mirror=${SECURITY_MIRROR:-$(awk '$2 ~ /-security$/ { print $1; exit }' <<<"$sources")}
mirror=${mirror%/}
security_mirror=${security_mirror%/}
case "$mirror" in
  http://* | https://*) ;;
  *)
    echo "$0: found no http(s) Debian archive in this machine's apt sources" \
         "(${mirror:-none}); name one with MIRROR=" >&2
    exit 1 ;;
esac

# --- the steps, timed -------------------------------------------------------------------------

work_base=${FRESH_DEBIAN_DIR:-/var/tmp}
cache=${FRESH_DEBIAN_CACHE:-/var/cache/halvoren-fresh-debian}/$suite
root=
step_pid=
step_name=
step_start=
results=()
started=$(date +%s)

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# run_step NAME COMMAND...: runs the command in a session of its own (so that the clean-up can end
# it and all it started) and waits for it, where a signal to this script can interrupt the wait.
run_step() {
  local name=$1 start status=0
  shift
  echo
  echo "=== $name"
  start=$(date +%s)
  step_name=$name
  step_start=$start
  setsid "$@" &
  step_pid=$!
  wait "$step_pid" || status=$?
  step_pid=
  local took=$(($(date +%s) - start))
  if [ "$status" -eq 0 ]; then
    results+=("$(printf '%-34s %-12s %s' "$name" ok "$(duration "$took")")")
  else
    results+=("$(printf '%-34s %-12s %s' "$name" "FAILED($status)" "$(duration "$took")")")
    echo "=== $name: FAILED with status $status after $(duration "$took")" >&2
  fi
  return "$status"
}

# --- clean-up on every exit path --------------------------------------------------------------

mounts_in_root() {
  [ -n "$root" ] || return 0
  # /proc/self/mounts lists mounts in the order they were made: the last one goes first.
  awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts | tac
}

# Processes whose root directory is the root file system: whatever a step left running there.
processes_in_root() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] && echo "${proc#/proc/}"
  done
  return 0
}

cleanup() {
  local status=$? pids mount tries
  set +e
  trap '' INT TERM HUP
  if [ -n "$step_pid" ]; then
    kill -TERM -- "-$step_pid" 2>/dev/null
    results+=("$(printf '%-34s %-12s %s' "$step_name" interrupted "$(duration $(($(date +%s) - step_start)))")")
  fi
  if [ -n "$root" ]; then
    for tries in 1 2 3 4 5 6 7 8 9 10 11; do
      pids=$(processes_in_root)
      [ -z "$pids" ] && break
      # shellcheck disable=SC2086 # one word per pid
      if [ "$tries" -le 10 ]; then kill -TERM $pids 2>/dev/null; else kill -KILL $pids 2>/dev/null; fi
      sleep 1
    done
    [ -n "$step_pid" ] && kill -KILL -- "-$step_pid" 2>/dev/null
    for tries in 1 2 3; do
      for mount in $(mounts_in_root); do
        umount "$mount" 2>/dev/null || umount --lazy "$mount"
      done
      [ -z "$(mounts_in_root)" ] && break
      sleep 1
    done
    if [ -n "$(mounts_in_root)" ]; then
      echo "$0: still mounted, left in place: $(mounts_in_root | tr '\n' ' ')" >&2
      [ "$status" -eq 0 ] && status=1
    elif $keep; then
      echo "the root file system stays in $root (chroot $root /bin/bash)"
    else
      # Nothing is mounted in it any more, and --one-file-system keeps it that way.
      rm -rf --one-file-system "$root"
    fi
  fi
  echo
  echo "=== fresh Debian $suite ($mode): $([ "$status" -eq 0 ] && echo passed || echo "FAILED (status $status)")"
  printf '%s\n' "${results[@]}"
  printf '%-34s %-12s %s\n' total "" "$(duration $(($(date +%s) - started)))"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# --- the run ----------------------------------------------------------------------------------

if ! command -v debootstrap >/dev/null; then
  run_step "install debootstrap (this machine)" bash -c \
    "$repo/scripts/wait_for_apt.sh &&"' export DEBIAN_FRONTEND=noninteractive && apt-get update -qq &&
     apt-get install -y -qq -o DPkg::Lock::Timeout=60 --no-install-recommends debootstrap >/dev/null'
fi
mkdir -p "$work_base" "$cache"
# The package cache serves one run at a time (two apt or debootstrap runs must not share it):
# a run that finds it taken downloads afresh instead of waiting.
exec {cache_lock}>"$cache/lock"
if flock --nonblock "$cache_lock"; then
  mkdir -p "$cache/debs" "$cache/apt-archives"
  debootstrap_cache=(--cache-dir="$cache/debs")
  use_cache=true
else
  echo "the package cache $cache is in use by another run: this one downloads afresh"
  debootstrap_cache=()
  use_cache=false
fi
root=$(mktemp -d "$(realpath "$work_base")/halvoren-fresh-$suite.XXXXXX")
chmod 755 "$root"
echo "fresh Debian $suite ($mode) in $root, from $mirror${security_mirror:+ and $security_mirror}"
# "${in_root[@]}" 'COMMAND LINE' runs it inside as root, in a clean environment (CI passes on).
in_root=(chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 TERM=dumb
         PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
[ -n "${CI:-}" ] && in_root+=("CI=$CI")
in_root+=(/bin/bash -c)

run_step "debootstrap --variant=minbase" \
  debootstrap --variant=minbase "${debootstrap_cache[@]}" "$suite" "$root" "$mirror"

# What a build inside needs, and the package cache kept from one run to the next.
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
if $use_cache; then
  mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
fi

# The release with its updates and security updates, as an installed system has them.
rm -f "$root/etc/apt/sources.list"
{
  printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\n' "$mirror" "$suite" "$suite"
  printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
  if [ -n "$security_mirror" ]; then
    printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\n' "$security_mirror" "$suite"
    printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
  fi
} >"$root/etc/apt/sources.list.d/debian.sources"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# The same certificate authorities as this machine, where this machine's npm finds them (some
# networks inspect TLS). The copy in /usr/local/share/ca-certificates keeps them in the system
# bundle when the ca-certificates package makes that anew inside.
cafile=
if command -v npm >/dev/null; then
  cafile=$(cd / && { npm config get cafile 2>/dev/null || true; })
fi
case "$cafile" in
  "" | null | undefined) cafile=/etc/ssl/certs/ca-certificates.crt ;;
esac
if [ -f "$cafile" ]; then
  mkdir -p "$root$(dirname "$cafile")" "$root/usr/local/share/ca-certificates"
  cp -L "$cafile" "$root$cafile"
  cp -L "$cafile" "$root/usr/local/share/ca-certificates/host-ca-bundle.crt"
  # Debian's npm reads /etc/npmrc as its global configuration (the pinned npm of
  # scripts/ensure_node.sh is linked to that same file).
  echo "cafile=$cafile" >"$root/etc/npmrc"
  echo "certificate authorities: $cafile, npm's cafile inside"
fi

run_step "apt-get install make" "${in_root[@]}" \
  'export DEBIAN_FRONTEND=noninteractive && apt-get update -qq &&
   apt-get install -y -qq --no-install-recommends make >/dev/null && make --version | head -n 1'

commit=$(git -C "$repo" rev-parse HEAD)
git clone --quiet --no-hardlinks "$repo" "$root/root/halvoren_mcp_shim"
git -C "$root/root/halvoren_mcp_shim" checkout --quiet --detach "$commit"
echo "clean clone of $(git -C "$repo" log --oneline -1 "$commit") in /root/halvoren_mcp_shim"

fail_demo=
fail_test=
case "${FRESH_DEBIAN_FAIL:-}" in
  demo) fail_demo=' && echo "failing on purpose (FRESH_DEBIAN_FAIL=demo)" && false' ;;
  test) fail_test=' && echo "failing on purpose (FRESH_DEBIAN_FAIL=test)" && false' ;;
esac
run_step "make demo" "${in_root[@]}" "cd /root/halvoren_mcp_shim && make demo$fail_demo"
if $ci; then
  run_step "scripts/test.sh --ctest-only" "${in_root[@]}" \
    "cd /root/halvoren_mcp_shim && scripts/test.sh --ctest-only build$fail_test"
else
  run_step "make test" "${in_root[@]}" "cd /root/halvoren_mcp_shim && make test$fail_test"
fi
