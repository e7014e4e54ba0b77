#!/usr/bin/env bash
# Installs the Debian packages a make target needs, when they are missing.
# Usage: scripts/install_deps.sh build|test|bench|package|release
# As root it runs apt-get; otherwise it prints the exact apt-get line and fails.
set -euo pipefail

build_packages=(cmake make g++ nlohmann-json3-dev libgtest-dev libgmock-dev)
test_packages=(clang libclang-rt-14-dev strace socat valgrind libseccomp-dev)
bench_packages=(socat strace linux-perf gnuplot-nox)
# make package and make release; make test checks both (scripts/test_package.sh).
package_packages=(build-essential debhelper dpkg-dev lintian mandoc groff-base man-db devscripts)
release_packages=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user)

wanted=("${build_packages[@]}")
case "${1:-build}" in
  build) ;;
  test) wanted+=("${test_packages[@]}" "${package_packages[@]}" "${release_packages[@]}") ;;
  bench) wanted+=("${bench_packages[@]}") ;;
  package) wanted+=("${package_packages[@]}") ;;
  release) wanted+=("${release_packages[@]}") ;;
  *) echo "usage: $0 build|test|bench|package|release" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
# Node.js 20 and npm may come from another package than Debian's own; any working pair will do.
if [ "${1:-build}" = test ] && ! { command -v node >/dev/null && command -v npm >/dev/null; }; then
  missing+=(nodejs npm)
fi

[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
