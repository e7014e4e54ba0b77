# Sourced by the scripts that run tools beyond the base system:
#   need SET TOOL...
# stops the script with one line naming the first TOOL that is missing and the commands that
# install it: `scripts/install_deps.sh SET`, which installs what the make target that runs the
# script needs, or apt-get for that tool's package alone (the only one for SET "-").

# The Debian package that brings a tool.
package_of() {
  case $1 in
    clang++ | clang) echo clang ;;
    readelf | objdump | nm | strip) echo binutils ;;
    dpkg-buildpackage) echo dpkg-dev ;;
    dpkg-query) echo dpkg ;;
    apt-get) echo apt ;;
    hardening-check) echo devscripts ;;
    groff) echo groff-base ;;
    man) echo man-db ;;
    qemu-aarch64) echo qemu-user ;;
    aarch64-linux-gnu-g++) echo g++-aarch64-linux-gnu ;;
    aarch64-linux-gnu-nm | aarch64-linux-gnu-objdump | aarch64-linux-gnu-strip)
      echo binutils-aarch64-linux-gnu ;;
    ctest) echo cmake ;;
    taskset) echo util-linux ;;
    dh_auto_test) echo debhelper ;;
    *) echo "$1" ;;
  esac
}

need() {
  local set=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 && continue
    if [ "$set" = - ]; then
      echo "$(basename "$0"): $tool is missing; install it as root: apt-get install" \
           "$(package_of "$tool")" >&2
    else
      echo "$(basename "$0"): $tool is missing; install it with scripts/install_deps.sh $set" \
           "(or as root: apt-get install $(package_of "$tool"))" >&2
    fi
    exit 1
  done
}
