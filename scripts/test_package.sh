#!/usr/bin/env bash
# Checks what users get, as they get it:
# - the Debian package: built (its own tests run in the build), lintian without an error or a
#   warning, installed, the installed /usr/bin/halvoren_mcp_shim in check mode against the
#   stand-in (ok, 23 tools) and its --halvoren-version, its man page found by man -w, a clean
#   hardening-check --nocfprotection, then purged with nothing of it left;
# - the release tarballs this host builds (both on x86_64, its own alone on aarch64:
#   scripts/release_arches.sh; it says which it skipped): built twice in two work directories and
#   compared byte for byte, SHA256SUMS verified, one directory of four files each, each binary in
#   check mode against the stand-in (a cross-built one under qemu), a static PIE with a clean
#   hardening-check --nostackprotector --nocfprotection, and the hardening seen in the code:
#   the stack protector's canary check (and on x86_64 stack-clash probes and branch targets) in
#   ReadFileBounded, fortified libc calls and libstdc++'s assertions.
# The main build BUILD_DIR (with the tests, so with the stand-in) must be built first.
# Installing and purging needs root, as CI has; without it that part is skipped, said so.
# Usage: scripts/test_package.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
# Relative to the checkout, or absolute; every path below is absolute.
build_dir=$(realpath -m "${1:-build}")
work="$build_dir-packaging"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
stand_in="$build_dir/stand_in/halvoren_stand_in_browser"
package=halvoren-mcp-shim
installed=/usr/bin/halvoren_mcp_shim

fail() {
  echo "package test: $*" >&2
  exit 1
}
# dpkg's status of the package: empty or "... not-installed" once it is purged.
package_status() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true; }
[ -n "$version" ] || fail "no project version in $build_dir/CMakeCache.txt"
[ -x "$stand_in" ] || fail "$stand_in is missing; build $build_dir with the tests first"
as_root=false
[ "$(id -u)" -eq 0 ] && as_root=true
if $as_root && [[ $(package_status) == *" installed" ]]; then
  fail "$package is installed on this machine already; purge it first (apt-get purge $package)"
fi

rm -rf "$work"
mkdir -p "$work"
control_dir=$(mktemp -d /tmp/hvpkg.XXXXXX)
stand_in_pid=
cleanup() {
  if [ -n "$stand_in_pid" ]; then
    kill "$stand_in_pid" 2>/dev/null || true
    wait "$stand_in_pid" 2>/dev/null || true
  fi
  rm -rf "$control_dir"
  if $as_root && [[ $(package_status) == *" installed" ]]; then
    apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "$package" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

# The stand-in browser, for every check-mode run below.
coproc STAND_IN { exec "$stand_in" --control-dir="$control_dir"; }
stand_in_pid=$STAND_IN_PID
read -r ready <&"${STAND_IN[0]}"
[ "$ready" = "ready $control_dir" ] || fail "the stand-in said \"$ready\""

# check_passes WHAT COMMAND...: the command in check mode must report ok with 23 tools.
check_passes() {
  local what=$1 out status=0
  shift
  out=$("$@" --halvoren-check --halvoren-control-dir="$control_dir" 2>&1) || status=$?
  [ "$status" -eq 0 ] || fail "$what: check mode ended with status $status: $out"
  [[ $out =~ ^\{\"browserVersion\":\"[^\"]*\",\"ok\":true,\"tools\":23\}$ ]] ||
    fail "$what: check mode printed $out"
  echo "   $what --halvoren-check: $out"
}
# version_is WHAT COMMAND...: the command's --halvoren-version names this release.
version_is() {
  local what=$1 said
  shift
  said=$("$@" --halvoren-version)
  [ "$said" = "halvoren_mcp_shim $version" ] ||
    fail "$what --halvoren-version says \"$said\", expected \"halvoren_mcp_shim $version\""
  echo "   $what --halvoren-version: $said"
}

echo "-- the Debian package"
scripts/package.sh "$work/dist" "$work/deb" | sed 's/^/   /'
debs=("$work/dist/${package}_${version}_"*.deb)
deb=${debs[0]}
[ -f "$deb" ] || fail "no ${package}_${version}_*.deb was built"
grep -q "tests passed" "$work/deb/build.log" ||
  fail "the package build ran no tests (dh_auto_test); see $work/deb/build.log"
echo "   $(grep 'tests passed' "$work/deb/build.log" | tail -n 1) (dh_auto_test)"

echo "-- lintian $deb"
lintian_status=0
lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
# As root lintian says so on standard error; that is no finding.
lintian_out=$(grep -v '^running with root privileges' <<<"$lintian_out" || true)
[ "$lintian_status" -eq 0 ] || fail "lintian ended with status $lintian_status: $lintian_out"
if grep -E '^[EW]: ' <<<"$lintian_out"; then fail "lintian reports errors or warnings"; fi
echo "   no error, no warning${lintian_out:+ (}${lintian_out}${lintian_out:+)}"

echo "-- install, use, purge"
# Newer hardening-check (Debian 13's) also probes arm64 branch protection, which no x86_64
# binary can carry and which this Debian's arm64 start-up files do not carry either, like the
# control-flow marking left out above; an older one has no such probe.
no_branch_protection=()
branch_option=$(hardening-check --help 2>&1 | grep -o -- '--no[a-z]*branch[a-z]*' | head -n 1 || true)
[ -n "$branch_option" ] && no_branch_protection=("$branch_option")

if $as_root; then
  apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$deb" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "installing $deb failed"; }
  mapfile -t files < <(dpkg -L "$package")
  printf '   %s\n' "${files[@]}"
  for expected in "$installed" /usr/share/man/man1/halvoren_mcp_shim.1.gz \
                  "/usr/share/doc/$package/README.md" "/usr/share/doc/$package/clients.md" \
                  "/usr/share/doc/$package/copyright"; do
    printf '%s\n' "${files[@]}" | grep -qx "$expected" || fail "the package lacks $expected"
  done
  if printf '%s\n' "${files[@]}" | grep -q stand_in; then fail "the package holds the stand-in"; fi
  readelf -l "$installed" | grep -q INTERP || fail "$installed is not linked dynamically"
  version_is "$installed" "$installed"
  check_passes "$installed" "$installed"
  page=$(man -w halvoren_mcp_shim)
  [ "$page" = /usr/share/man/man1/halvoren_mcp_shim.1.gz ] || fail "man -w found \"$page\""
  echo "   man -w halvoren_mcp_shim: $page"
  hardening-check --nocfprotection "${no_branch_protection[@]}" "$installed" | sed 's/^/   /'
  hardening-check --quiet --nocfprotection "${no_branch_protection[@]}" "$installed" >/dev/null ||
    fail "hardening-check --nocfprotection ${no_branch_protection[*]} fails on $installed"
  apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "$package" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "purging $package failed"; }
  case $(package_status) in
    "" | *not-installed) ;;
    *) fail "dpkg still has $package after the purge: $(package_status)" ;;
  esac
  left=()
  for file in "${files[@]}"; do
    # Directories such as /usr/bin stay; whatever was the package's own must be gone.
    if [ -e "$file" ] && { [ ! -d "$file" ] || [[ $file == */$package ]]; }; then left+=("$file"); fi
  done
  [ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
  echo "   purged: none of its ${#files[@]} paths left but shared directories"
else
  echo "   SKIPPED: installing and purging need root"
fi

echo "-- release tarballs, built twice"
arches=()
while read -r arch what reason; do
  if [ "$what" = build ]; then
    arches+=("$arch")
  else
    echo "   SKIPPED: the $arch tarball: $reason"
  fi
done < <(scripts/release_arches.sh)
[ ${#arches[@]} -gt 0 ] || fail "this host builds no release tarball (scripts/release_arches.sh)"
RELEASE_ARCHES="${arches[*]}" scripts/release.sh "$work/dist-1" "$work/release-1" | sed 's/^/   /'
RELEASE_ARCHES="${arches[*]}" scripts/release.sh "$work/dist-2" "$work/release-2" >/dev/null
for name in SHA256SUMS "${arches[@]/#/halvoren_mcp_shim-$version-}"; do
  file=$name
  [ "$name" = SHA256SUMS ] || file="$name-linux-gnu.tar.gz"
  cmp "$work/dist-1/$file" "$work/dist-2/$file" || fail "$file differs between the two builds"
done
echo "   the two builds are byte for byte the same"
(cd "$work/dist-1" && sha256sum -c SHA256SUMS) | sed 's/^/   /'

for arch in "${arches[@]}"; do
  name="halvoren_mcp_shim-$version-$arch-linux-gnu"
  unpacked="$work/unpacked-$arch"
  mkdir -p "$unpacked"
  tar -xzf "$work/dist-1/$name.tar.gz" -C "$unpacked"
  listing=$(cd "$unpacked" && find . | sort | tr '\n' ' ')
  expected=". ./$name ./$name/LICENSE ./$name/README.md ./$name/clients.md ./$name/halvoren_mcp_shim ./$name/halvoren_mcp_shim.1 "
  [ "$listing" = "$expected" ] || fail "$name.tar.gz holds $listing"
  binary="$unpacked/$name/halvoren_mcp_shim"
  runner=()
  [ "$arch" = "$(uname -m)" ] || runner=("qemu-$arch")
  echo "-- $name.tar.gz"
  version_is "$arch" "${runner[@]}" "$binary"
  check_passes "$arch" "${runner[@]}" "$binary"

  # A static PIE: position-independent, no interpreter, read-only relocations bound at once.
  readelf -h "$binary" | grep -q 'Type:.*DYN' || fail "$arch: not position-independent"
  readelf -l "$binary" | grep -q INTERP && fail "$arch: has an interpreter, so is not static"
  readelf -l "$binary" | grep -q GNU_RELRO || fail "$arch: no read-only relocations"
  readelf -d "$binary" | grep -q 'FLAGS_1.*NOW.*PIE' || fail "$arch: not PIE with immediate binding"
  hardening-check --nostackprotector --nocfprotection "${no_branch_protection[@]}" "$binary" \
    2>/dev/null | sed 's/^/   /'
  hardening-check --quiet --nostackprotector --nocfprotection "${no_branch_protection[@]}" \
    "$binary" >/dev/null 2>&1 ||
    fail "$arch: hardening-check --nostackprotector --nocfprotection ${no_branch_protection[*]} fails"

  # What hardening-check cannot see in a static binary, seen in the unstripped one.
  unstripped="$work/release-1/$arch/halvoren_mcp_shim"
  tools=${arch}-linux-gnu-
  [ "$arch" = "$(uname -m)" ] && tools=
  symbols=$("${tools}nm" "$unstripped")
  function=$(grep -o '_ZN8halvoren15ReadFileBoundedERK[A-Za-z0-9_]*m$' <<<"$symbols" | head -n 1)
  code=$("${tools}objdump" -d --no-show-raw-insn --disassemble="$function" "$unstripped")
  grep -q '<__stack_chk_fail>' <<<"$code" ||
    fail "$arch: ReadFileBounded (4 KiB on its stack) has no stack protector check"
  seen="stack protector in ReadFileBounded"
  if [ "$arch" = x86_64 ]; then
    grep -qE 'or[q]? +\$0x0,\(%rsp\)' <<<"$code" ||
      fail "$arch: ReadFileBounded probes no stack page (stack-clash protection)"
    [ "$(grep -m1 -A1 '>:$' <<<"$code" | tail -n 1 | awk '{print $2}')" = endbr64 ] ||
      fail "$arch: ReadFileBounded does not start with endbr64 (control-flow protection)"
    seen+=", stack-clash probe, endbr64"
  else
    grep -q ' __stack_chk_guard$' <<<"$symbols" || fail "$arch: no __stack_chk_guard"
    seen+=", __stack_chk_guard"
  fi
  for symbol in __realpath_chk __snprintf_chk _ZSt21__glibcxx_assert_failPKciS0_S0_; do
    grep -q " T $symbol$" <<<"$symbols" || fail "$arch: $symbol is not in the binary"
  done
  echo "   $seen; __realpath_chk and __snprintf_chk (FORTIFY_SOURCE);" \
    "std::__glibcxx_assert_fail (libstdc++ assertions)"
done
echo "package test: the package and the tarballs of ${arches[*]} are as users get them"
