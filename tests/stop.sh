#!/usr/bin/env bash
# A person stops a run in a real X window: files of 16 MiB are listed through the file dialog,
# Next starts the run, and once the first file has gone the program is asked to end, by Exit
# (Alt+E) and by SIGTERM (a logout). It must end with status 0 within seconds of the files in
# work, every listed file must be either gone or exactly as it was, those not yet started still
# there, and its scratch folder gone. Starts its own Xvfb and its own session bus; every wait
# has a timeout and every process it starts is stopped by its PID.
#
# Usage: stop.sh PROGRAM
# Exits 77 (skipped) when Xvfb, xdotool, xwininfo, import, cmp or dbus-run-session is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
for tool in Xvfb:xvfb xdotool:xdotool xwininfo:x11-utils import:imagemagick cmp:diffutils dbus-run-session:dbus; do
    command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} is not installed (Debian package ${tool#*:})"
done
# A bus of our own: without one, libdbus would start a session bus for the user and record it
# in their home folder.
if [ -z "${TFE_STOP_BUS:-}" ]; then
    TFE_STOP_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi
program=$(realpath "$1")

work=$(mktemp -d)
xvfb_pid="" app_pid=""
trap 'stop "$app_pid" KILL; stop "$xvfb_pid"; rm -rf "$work"' EXIT

start_xvfb "$work"
private_folders "$work"

files="$work/files"
count=60
names=()
for i in $(seq -w 0 $((count - 1))); do names+=("f$i"); done

some_gone() { [ "$(find "$files" -type f | wc -l)" -lt $count ]; }
ended() { ! kill -0 "$app_pid" 2>/dev/null; }

# make_files: the files of 16 MiB, their blocks given without writing them (they read as zeros
# and are overwritten as any others), all by one process where Python is there: on a loaded
# machine, each process started costs a good fraction of a second.
make_files() {
    if command -v python3 >/dev/null; then
        python3 -c '
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.posix_fallocate(fd, 0, 16 << 20)  # writes zeros where the file system cannot
    os.close(fd)
' "${names[@]/#/$files/}"
    else
        local name
        for name in "${names[@]}"; do
            fallocate -l 16MiB "$files/$name" 2>/dev/null || head -c 16M /dev/zero >"$files/$name"
        done
    fi
}

# stop_run HOW: lists the files, starts the run, and asks the program to end once a file has gone.
stop_run() {
    local how=$1
    rm -rf "$files" && mkdir "$files"
    make_files
    sync
    # Started in the folder, where the file dialog opens: typing a folder into the dialog raced
    # with its completer in a slow (sanitizer) build, which took the Return that should enter it.
    (cd "$files" && exec "$program") &
    app_pid=$!
    local window
    window=$(main_window "$app_pid")
    focus "$window"
    # The list page: the banner's logo is light where the welcome page is blue.
    xdotool key alt+n
    wait_until 60 looks "$window" light 424 14 || fail "Next did not open the list page"
    choose_files "$app_pid" "$window" 5 "${names[@]}"
    xdotool key alt+n
    wait_until 120 some_gone || fail "$how: the run erased nothing"
    local asked=$SECONDS
    if [ "$how" = Exit ]; then xdotool key alt+e; else kill -TERM "$app_pid"; fi
    wait_until 120 ended || fail "$how: the program did not end"
    local status=0
    wait "$app_pid" || status=$?
    app_pid=""
    [ $status -eq 0 ] || fail "$how: the program exited with $status"
    echo "$how: ended $((SECONDS - asked)) s after it was asked"

    local left=() name
    for name in "${names[@]}"; do [ ! -e "$files/$name" ] || left+=("$files/$name"); done
    local gone=$((count - ${#left[@]})) kept=${#left[@]}
    # What is left must be whole, 16 MiB of zeros each, as made: read in one stream, and only
    # when that fails, file by file, to name the one.
    if [ $kept -gt 0 ] && { [ "$(stat -c %s -- "${left[@]}" | sort -u)" != $((16 << 20)) ] ||
        ! cat -- "${left[@]}" | cmp -s -n $((kept << 24)) - /dev/zero; }; then
        for name in "${left[@]}"; do
            [ "$(stat -c %s -- "$name")" -eq $((16 << 20)) ] && cmp -s -n $((16 << 20)) "$name" /dev/zero ||
                fail "$how: ${name##*/} was left half erased"
        done
        fail "$how: the files left are not what they were"
    fi
    [ $kept -gt 0 ] || fail "$how: every file was erased; the run did not stop"
    echo "$how: $gone files erased whole, $kept untouched"
    left=$(find "$work/tmp" -mindepth 1 -maxdepth 1 -name 'tovrin-file-eraser-*')
    [ -z "$left" ] || fail "$how: the scratch folder was left: $left"
}

stop_run Exit
stop_run SIGTERM
echo "PASS: a run stopped by Exit and by a signal"
