#!/usr/bin/env bash
# Checks scripts/wait_for_apt.sh against a lock held the way apt holds its own: a POSIX write
# lock taken with fcntl on a scratch lock file (never the system's), by a perl process. Free, it
# passes and says nothing; held past the wait, it gives up with one line naming the lock and its
# holder while the lock is still held; released while it waits, it goes on. Each run's stdout,
# stderr and status are compared whole. Nothing is timed: the holder keeps the lock until it is
# ended, so which of the two comes first is never left to the scheduler.
# Usage: scripts/check_apt_wait.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/need.sh
need - perl
work=$(mktemp -d /tmp/hvapt.XXXXXX)
holder_pid=
waiter_pid=
cleanup() {
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
  [ -n "$waiter_pid" ] && kill "$waiter_pid" 2>/dev/null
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

# hold: a perl process takes the lock, as apt does, and keeps it until it is ended.
hold() {
  exec {ready}< <(perl -MFcntl=F_SETLKW,F_WRLCK,SEEK_SET -e '
    open(my $file, ">>", $ARGV[0]) or die "open: $!";
    my $lock = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
    fcntl($file, F_SETLKW, $lock) or die "lock: $!";
    $| = 1;
    print "held\n";
    sleep;' "$lock")
  holder_pid=$!
  local said=
  read -r -t 60 said <&"$ready" || true
  [ "$said" = held ] || { echo "apt wait: the holder did not take the lock" >&2; exit 1; }
}

release() {
  kill "$holder_pid"
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=
}

# start WAIT: runs the script on the scratch lock in the background, waiting WAIT seconds at most
# (and ended after two minutes, should it never end by itself); `finish` collects it.
start() {
  : >"$work/out"
  : >"$work/err"
  HALVOREN_APT_LOCKS="$work/none $lock" HALVOREN_APT_LOCK_WAIT=$1 \
    timeout 120 scripts/wait_for_apt.sh >"$work/out" 2>"$work/err" &
  waiter_pid=$!
}

# finish NAME STATUS STDOUT STDERR
finish() {
  local name=$1 status=$2 out=$3 err=$4 got=0
  wait "$waiter_pid" || got=$?
  waiter_pid=
  [ "$got" -eq "$status" ] || fault "$name: status $got, expected $status"
  [ "$(cat "$work/out")" = "$out" ] || fault "$name: stdout \"$(cat "$work/out")\", expected \"$out\""
  [ "$(cat "$work/err")" = "$err" ] || fault "$name: stderr \"$(cat "$work/err")\", expected \"$err\""
}

start 5
finish "a free lock" 0 "" ""

hold
held="$lock is held by process $holder_pid (perl)"
start 2
finish "a lock held past the wait" 1 "apt is busy: $held; waiting for it up to 2 s" \
  "apt is still busy after 2 s: $held; run the command again once it has finished"
release

# Released only once the script has said that it waits, so that it cannot find the lock free.
hold
held="$lock is held by process $holder_pid (perl)"
start 300
for _ in $(seq 600); do
  [ -s "$work/out" ] && break
  sleep 0.1
done
release
finish "a lock released while it waits" 0 "apt is busy: $held; waiting for it up to 5 min" ""

[ "$faults" -eq 0 ] || exit 1
echo "apt wait: free, held past the wait and released while waiting, each as expected"
