#!/usr/bin/env bash
# Checks scripts/wait_for_apt.sh against a lock held the way apt holds its own: a POSIX write
# lock taken with fcntl on a scratch lock file (never the system's), by a perl process. Free, it
# passes at once and says nothing; held past the wait, it ends on time with one line naming the
# lock and its holder; released while it waits, it goes on. Each run's stdout, stderr and status
# are compared whole.
# Usage: scripts/check_apt_wait.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/need.sh
need - perl
work=$(mktemp -d /tmp/hvapt.XXXXXX)
holder_pid=
cleanup() {
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
lock="$work/lock-frontend"
: >"$lock"
faults=0
fault() {
  echo "apt wait: $1" >&2
  faults=$((faults + 1))
}

# hold SECONDS: a perl process holds the lock for that long, as apt does, once it has it.
hold() {
  exec {ready}< <(perl -MFcntl=F_SETLKW,F_WRLCK,SEEK_SET -e '
    open(my $file, ">>", $ARGV[0]) or die "open: $!";
    my $lock = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
    fcntl($file, F_SETLKW, $lock) or die "lock: $!";
    $| = 1;
    print "held\n";
    sleep $ARGV[1];' "$lock" "$1")
  holder_pid=$!
  local said=
  read -r -t 10 said <&"$ready" || true
  [ "$said" = held ] || { echo "apt wait: the holder did not take the lock" >&2; exit 1; }
}

# expect NAME WAIT STATUS STDOUT STDERR MAX_SECONDS
expect() {
  local name=$1 wait=$2 status=$3 out=$4 err=$5 most=$6 got=0 start=$SECONDS
  HALVOREN_APT_LOCKS="$work/none $lock" HALVOREN_APT_LOCK_WAIT=$wait \
    scripts/wait_for_apt.sh >"$work/out" 2>"$work/err" || got=$?
  local took=$((SECONDS - start))
  [ "$got" -eq "$status" ] || fault "$name: status $got, expected $status"
  [ "$(cat "$work/out")" = "$out" ] || fault "$name: stdout \"$(cat "$work/out")\", expected \"$out\""
  [ "$(cat "$work/err")" = "$err" ] || fault "$name: stderr \"$(cat "$work/err")\", expected \"$err\""
  [ "$took" -le "$most" ] || fault "$name: took $took s, expected $most s at most"
}

expect "a free lock" 5 0 "" "" 1

hold 30
held="$lock is held by process $holder_pid (perl)"
expect "a lock held past the wait" 2 1 "apt is busy: $held; waiting for it up to 2 s" \
  "apt is still busy after 2 s: $held; run the command again once it has finished" 4
kill "$holder_pid"
wait "$holder_pid" 2>/dev/null || true

hold 2
held="$lock is held by process $holder_pid (perl)"
expect "a lock released while it waits" 20 0 \
  "apt is busy: $held; waiting for it up to 20 s" "" 6
wait "$holder_pid" 2>/dev/null || true
holder_pid=

[ "$faults" -eq 0 ] || exit 1
echo "apt wait: free, held past the wait and released while waiting, each as expected"
