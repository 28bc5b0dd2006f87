#!/usr/bin/env bash
# Times how long the window takes to end after Exit on a slow disk, and checks that it left
# nothing half-erased: 250 files of 4 KiB on an ext4 image served by tfe_dropdisk
# (tests/dropdisk.cpp) through a loop device, every request delayed by 250 ms from before the
# program starts. The files are listed through the file dialog, Next starts the run, and Exit
# (Alt+E) comes 10 s later. Runs the real window under its own Xvfb. Needs root, FUSE, Xvfb and
# xdotool, and a built tree; the bench counterpart of tests/stop.sh.
#
# Usage: bench/window_slow_stop.sh [PROGRAM]...   (default: build/src/tovrin-file-eraser)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/tests/common.sh"
dropdisk="$root/build/tests/tfe_dropdisk"
[ -x "$dropdisk" ] || { echo >&2 "window_slow_stop.sh: $dropdisk is missing: build first"; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo >&2 "window_slow_stop.sh: needs root (loop device, mount)"; exit 2; }
for tool in Xvfb xdotool import dbus-run-session; do
    command -v "$tool" >/dev/null || { echo >&2 "window_slow_stop.sh: $tool is missing"; exit 2; }
done
[ $# -gt 0 ] || set -- "$root/build/src/tovrin-file-eraser"
if [ -z "${TFE_STOP_BUS:-}" ]; then
    TFE_STOP_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi
count=250
work=$(mktemp -d /tmp/tfe-window-slow-stop-XXXXXX)
server="" loop="" xvfb_pid="" app_pid=""
cleanup() {
    stop "$app_pid" KILL
    app_pid=""
    [ ! -e "$work/served/control" ] || echo "delay 0" > "$work/served/control" 2>/dev/null || true
    mountpoint -q "$work/fs" 2>/dev/null && umount "$work/fs"
    [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
    mountpoint -q "$work/served" 2>/dev/null && umount "$work/served"
    [ -z "$server" ] || wait "$server" 2>/dev/null || true
    loop="" server=""
}
trap 'cleanup; stop "$xvfb_pid"; rm -rf "$work"' EXIT
echo "# $(date -u '+%F %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
start_xvfb "$work"
private_folders "$work"
ended() { ! kill -0 "$app_pid" 2>/dev/null; }
names=()
for i in $(seq 1 $count); do names+=("f$i"); done

for program in "$@"; do
    mkdir -p "$work/served" "$work/fs"
    truncate -s 256M "$work/image"
    "$dropdisk" "$work/image" "$work/served" & server=$!
    wait_until 10 test -e "$work/served/disk" || fail "tfe_dropdisk did not serve the image"
    loop=$(losetup -f --show "$work/served/disk")
    mkfs.ext4 -q -F "$loop"
    mount "$loop" "$work/fs"
    for i in $(seq 1 $count); do printf "%04096d" "$i" > "$work/fs/f$i"; done
    sync
    echo "delay 250" > "$work/served/control"
    (cd "$work/fs" && exec "$program") &
    app_pid=$!
    window=$(main_window "$app_pid")
    focus "$window"
    xdotool key alt+n
    wait_until 60 looks "$window" light 424 14 || fail "Next did not open the list page"
    xdotool key alt+a
    wait_until 60 dialog_open "$app_pid" || fail "Add File(s) did not open the dialog"
    dialog=$(xdotool search --onlyvisible --pid "$app_pid" | grep -vx "$window" | head -n 1)
    wait_until 60 has_focus "$dialog" || fail "the file dialog did not take the keyboard"
    quoted=""
    for name in "${names[@]}"; do quoted+="\"$name\" "; done
    xdotool type --delay 2 "$quoted"
    xdotool key Return
    wait_until 120 eval '! dialog_open "$app_pid"' || fail "the dialog did not close"
    focus "$window"
    xdotool key alt+n
    sleep 10
    asked=$(date +%s.%N)
    xdotool key alt+e
    wait_until 600 ended || fail "the program did not end within 600 s of Exit"
    took=$(awk -v a="$(date +%s.%N)" -v b="$asked" 'BEGIN { printf "%.1f", a - b }')
    status=0
    wait "$app_pid" || status=$?
    app_pid=""
    echo "delay 0" > "$work/served/control"
    left=0 whole=0
    for i in $(seq 1 $count); do
        [ -e "$work/fs/f$i" ] || continue
        left=$((left + 1))
        [ "$(cat "$work/fs/f$i")" = "$(printf "%04096d" "$i")" ] && whole=$((whole + 1))
    done
    printf "  %-40s Exit took %6.1f s (exit %s); %d of %d left, %d of them whole\n" \
        "$program" "$took" "$status" "$left" "$count" "$whole"
    rm -f "$work/image"
    cleanup
done
echo "reproduce: bench/window_slow_stop.sh [PROGRAM]... after a build, as root"
