#!/usr/bin/env bash
# The newcomer's path, checked: a throwaway user with an empty home folder and no sudo builds a
# copy of the project and runs its suite (the normal pass of scripts/test.sh), as a person who
# has just cloned it would. Fails if that fails, if anything lands in the home folder, if the
# user leaves anything in /tmp, /var/tmp or /dev/shm, or if any of its processes outlive the run.
# Needs root, to make the user and remove it again; scripts/test.sh runs it when run as root.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo >&2 "test-as-newcomer.sh needs root to make a throwaway user"; exit 1; }

user="tfe-newcomer-$$"
# Outside the project: its folder may lie where no other user can reach it, under /root.
base=$(mktemp -d /tmp/tfe-newcomer.XXXXXX)
chmod 755 "$base"
home="$base/home" copy="$base/project"
made_user=""
# The user's processes still running (an exited one is only waiting for init to collect it).
# ps exits 1 when the user has none, which is the good case: not a failure of this script.
leftover_processes() {
    { ps -u "$user" -o pid=,stat= 2>/dev/null || true; } | awk '$2 !~ /^Z/ { print $1 }' | paste -sd, -
}
cleanup() {
    if [ -n "$made_user" ]; then
        local pid
        for pid in $(leftover_processes | tr , ' '); do kill -KILL "$pid" 2>/dev/null || true; done
        userdel "$user" 2>/dev/null || true
    fi
    rm -rf "$base"
}
trap cleanup EXIT
fail() { echo "FAIL (newcomer): $*"; exit 1; }
# A step that fails without a word of its own still says where.
trap 'echo "FAIL (newcomer): line $LINENO of ${BASH_SOURCE[0]##*/} failed"' ERR

useradd --no-create-home --home-dir "$home" --shell /bin/bash --user-group "$user"
made_user=1
mkdir -m 700 "$home" "$copy"
tar -C "$root" --exclude=./.git --exclude=./build --exclude='./build-*' -cf - . | tar -C "$copy" -xf -
chown -R "$user:" "$home" "$copy"

echo "Newcomer pass: the suite as user $user, home folder $home (empty)"
cd "$copy"
runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash \
    PATH=/usr/local/bin:/usr/bin:/bin LANG="${LANG:-C.UTF-8}" TFE_TEST_PASSES=normal \
    bash ./scripts/test.sh || fail "the suite failed for a normal user"
cd /

left=$(find "$home" -mindepth 1 | head -n 20)
[ -z "$left" ] || fail "the run wrote into the home folder:"$'\n'"$left"
# find exits 1 when another program's file vanishes under it; only what it prints counts.
left=$({ find /tmp /var/tmp /dev/shm -xdev -path "$base" -prune -o -user "$user" -print 2>/dev/null ||
    true; } | head -n 20)
[ -z "$left" ] || fail "the run left these behind:"$'\n'"$left"
processes=$(leftover_processes)
[ -z "$processes" ] || fail "processes outlived the run: $(ps -o pid=,args= -p "$processes")"
echo "PASS (newcomer): the suite passed for a normal user and left its home folder empty"
