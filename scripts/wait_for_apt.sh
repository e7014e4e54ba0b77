#!/usr/bin/env bash
# Waits until no other apt or dpkg run holds the locks an install takes, for a bounded time: a
# fresh cloud machine runs its unattended upgrades right after boot, and apt-get then stops at
# once with "Could not get lock /var/lib/dpkg/lock-frontend". It says once that it waits and for
# what; it ends with status 0 once the locks are free, or with status 1 and one line that says
# what still holds them when the time is up.
# apt holds its locks as POSIX record locks (fcntl), which flock(1) does not see: each lock is
# asked with fcntl's F_GETLK, through perl, which every Debian system has.
# Usage: scripts/wait_for_apt.sh
# Environment (for the tests):
#   HALVOREN_APT_LOCKS       the lock files (default: dpkg's frontend lock and its own lock, and
#                            the lock of apt's package lists)
#   HALVOREN_APT_LOCK_WAIT   the most seconds to wait (default 300)
set -euo pipefail
# Without perl each lock would look free, and apt would stop on the first one held.
source "$(dirname "$0")/need.sh"
need - perl
locks=${HALVOREN_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock}
limit=${HALVOREN_APT_LOCK_WAIT:-300}

# Prints the pid that holds a write lock's conflict on FILE, 0 when it is in another pid
# namespace; nothing when the file is free or cannot be opened (then apt itself will say why).
holder_of() {
  perl -MFcntl=F_GETLK,F_WRLCK,F_UNLCK,SEEK_SET -e '
    open(my $file, "<", $ARGV[0]) or exit 0;
    # struct flock on 64-bit Linux: type, whence, start, length, pid.
    my $lock = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
    fcntl($file, F_GETLK, $lock) or exit 0;
    my ($type, $whence, $start, $length, $pid) = unpack("s s x4 q q i x4", $lock);
    print "$pid\n" if $type != F_UNLCK;' "$1"
}

# "FILE is held by process PID (NAME)" for the first lock held; nothing when all are free.
held() {
  local lock pid name
  for lock in $locks; do
    pid=$(holder_of "$lock")
    [ -n "$pid" ] || continue
    if [ "$pid" -gt 0 ] && name=$(cat "/proc/$pid/comm" 2>/dev/null); then
      echo "$lock is held by process $pid ($name)"
    else
      echo "$lock is held by another process"
    fi
    return
  done
}

what=$(held)
[ -z "$what" ] && exit 0
span="$limit s"
[ $((limit % 60)) -eq 0 ] && span="$((limit / 60)) min"
echo "apt is busy: $what; waiting for it up to $span"
deadline=$((SECONDS + limit))
while [ "$SECONDS" -lt "$deadline" ]; do
  sleep 1
  what=$(held)
  [ -z "$what" ] && exit 0
done
echo "apt is still busy after $span: $what; run the command again once it has finished" >&2
exit 1
