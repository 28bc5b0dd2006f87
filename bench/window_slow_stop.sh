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
source "$root/bench/slow_disk.sh"
[ -x "$root/build/tests/tfe_dropdisk" ] || { echo >&2 "window_slow_stop.sh: build/tests/tfe_dropdisk is missing: build first"; exit 2; }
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
xvfb_pid="" app_pid=""
cleanup() {
    stop "$app_pid" KILL
    app_pid=""
    unserve_slow_disk "$work"
}
trap 'cleanup; stop "$xvfb_pid"; rm -rf "$work"' EXIT
echo "# $(date -u '+%F %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
start_xvfb "$work"
private_folders "$work"
ended() { ! kill -0 "$app_pid" 2>/dev/null; }
names=()
for i in $(seq 1 $count); do names+=("f$i"); done

for program in "$@"; do
    serve_slow_disk "$work" $count
    echo "delay 250" > "$work/served/control"
    (cd "$work/fs" && exec "$program") &
    app_pid=$!
    window=$(main_window "$app_pid")
    focus "$window"
    xdotool key alt+n
    wait_until 60 looks "$window" light 424 14 || fail "Next did not open the list page"
    choose_files "$app_pid" "$window" 2 "${names[@]}"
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
    read -r left whole < <(whole_files "$work" $count)
    printf "  %-40s Exit took %6.1f s (exit %s); %d of %d left, %d of them whole\n" \
        "$program" "$took" "$status" "$left" "$count" "$whole"
    cleanup
done
echo "reproduce: bench/window_slow_stop.sh [PROGRAM]... after a build, as root"
