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
dropdisk="$root/build/tests/tfe_dropdisk"
[ -x "$dropdisk" ] || { echo >&2 "slow_stop.sh: $dropdisk is missing: build first"; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo >&2 "slow_stop.sh: needs root (loop device, mount)"; exit 2; }
[ $# -gt 0 ] || set -- "$root/build/bench/tfe_erase"
work=$(mktemp -d /tmp/tfe-slow-stop-XXXXXX)
server="" loop=""
cleanup() {
    [ ! -e "$work/served/control" ] || echo "delay 0" > "$work/served/control" 2>/dev/null || true
    mountpoint -q "$work/fs" 2>/dev/null && umount "$work/fs"
    [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
    mountpoint -q "$work/served" 2>/dev/null && umount "$work/served"
    [ -z "$server" ] || wait "$server" 2>/dev/null || true
    loop="" server=""
}
trap 'cleanup; rm -rf "$work"' EXIT
echo "# $(date -u '+%F %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
# one ERASE CASE COUNT SLOW_AFTER: one run, its figures on one line.
one() {
    local erase=$1 case=$2 count=$3 after=$4 i
    mkdir -p "$work/served" "$work/fs"
    truncate -s 256M "$work/image"
    "$dropdisk" "$work/image" "$work/served" & server=$!
    for i in $(seq 100); do [ -e "$work/served/disk" ] && break; sleep 0.1; done
    loop=$(losetup -f --show "$work/served/disk")
    mkfs.ext4 -q -F "$loop"
    mount "$loop" "$work/fs"
    for i in $(seq 1 "$count"); do printf "%04096d" "$i" > "$work/fs/f$i"; done
    sync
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
    local left=0 whole=0 named
    for i in $(seq 1 "$count"); do
        [ -e "$work/fs/f$i" ] || continue
        left=$((left + 1))
        [ "$(cat "$work/fs/f$i")" = "$(printf "%04096d" "$i")" ] && whole=$((whole + 1))
    done
    named=$(grep -c 'not erased: the run was stopped first$' "$work/err" || true)
    printf "  %-26s %-40s stop took %6.1f s (exit %s); %d of %d left, %d of them whole, %d named as not started\n" \
        "$case" "$erase" "$(awk -v a="$ended" -v b="$signalled" 'BEGIN { print a - b }')" \
        "$status" "$left" "$count" "$whole" "$named"
    rm -f "$work/image"
    cleanup
}
for erase in "$@"; do
    one "$erase" "slow from the start" 250 0
    one "$erase" "turning slow at 0.2 s" 2000 0.2
done
echo "reproduce: bench/slow_stop.sh [TFE_ERASE]... after a build, as root"
