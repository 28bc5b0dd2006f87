#!/usr/bin/env bash
# Times how long tfe_erase takes to end after SIGTERM on a slow disk, and checks that it left
# nothing half-erased: an ext4 image served by tfe_dropdisk (tests/dropdisk.cpp), each request
# delayed, through a loop device. Two cases: 250 files of 4 KiB on a disk slow from the start
# (250 ms a request), and 2,000 on one that turns slow (250 ms a request) 0.2 s into the run;
# the signal comes 10 s into the run. Needs root, FUSE and a built tree.
#
# Usage: bench/slow_stop.sh [TFE_ERASE]...   (default: build/bench/tfe_erase)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ -x "$root/build/tests/tfe_dropdisk" ] || { echo >&2 "slow_stop.sh: build/tests/tfe_dropdisk is missing: build first"; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo >&2 "slow_stop.sh: needs root (loop device, mount)"; exit 2; }
[ $# -gt 0 ] || set -- "$root/build/bench/tfe_erase"
source "$root/bench/slow_disk.sh"
work=$(mktemp -d /tmp/tfe-slow-stop-XXXXXX)
trap 'unserve_slow_disk "$work"; rm -rf "$work"' EXIT
echo "# $(date -u '+%F %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
# one ERASE CASE COUNT SLOW_AFTER: one run, its figures on one line.
one() {
    local erase=$1 case=$2 count=$3 after=$4
    serve_slow_disk "$work" "$count"
    [ "$after" != 0 ] || echo "delay 250" > "$work/served/control"
    local start=$(date +%s.%N)
    "$erase" "$work/fs"/f* 2>"$work/err" & local pid=$!
    if [ "$after" != 0 ]; then sleep "$after"; echo "delay 250" > "$work/served/control"; fi
    sleep $(awk -v a="$after" 'BEGIN { print 10 - a }')
    local signalled=$(date +%s.%N)
    kill -TERM "$pid"
    local status=0
    wait "$pid" || status=$?
    local ended=$(date +%s.%N)
    echo "delay 0" > "$work/served/control"
    local left whole named
    read -r left whole < <(whole_files "$work" "$count")
    named=$(grep -c 'not erased: the run was stopped first$' "$work/err" || true)
    printf "  %-26s %-40s stop took %6.1f s (exit %s); %d of %d left, %d of them whole, %d named as not started\n" \
        "$case" "$erase" "$(awk -v a="$ended" -v b="$signalled" 'BEGIN { print a - b }')" \
        "$status" "$left" "$count" "$whole" "$named"
    unserve_slow_disk "$work"
}
for erase in "$@"; do
    one "$erase" "slow from the start" 250 0
    one "$erase" "turning slow at 0.2 s" 2000 0.2
done
echo "reproduce: bench/slow_stop.sh [TFE_ERASE]... after a build, as root"
