#!/usr/bin/env bash
# The whole road in a real X window, as a person goes it: welcome, add four files through the
# file dialog, erase them (one is read-only: its failure box is answered), the closing page,
# Close. Then the welcome page once more at 200% scaling, and Exit. The program is started with
# Qt's own options, which it must ignore, and must leave its configuration, data and temporary
# folders empty. Starts its own Xvfb and its own session bus; every wait has a timeout and every
# process it starts is stopped by its PID.
#
# Usage: road.sh PROGRAM [SHOTS_FOLDER]   (screenshots of each page go to SHOTS_FOLDER)
# Exits 77 (skipped) when Xvfb, xdotool, xwininfo, xprop, import or dbus-run-session is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
for tool in Xvfb:xvfb xdotool:xdotool xwininfo:x11-utils xprop:x11-utils import:imagemagick dbus-run-session:dbus; do
    command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} is not installed (Debian package ${tool#*:})"
done
# A bus of our own: without one, libdbus would start a session bus for the user and record it
# in their home folder.
if [ -z "${TFE_ROAD_BUS:-}" ]; then
    TFE_ROAD_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi
program=$(realpath "$1")
shots=${2:-}

work=$(mktemp -d)
xvfb_pid="" app_pid=""
trap 'stop "$app_pid"; stop "$xvfb_pid"; rm -rf "$work"' EXIT

start_xvfb "$work"

private_folders "$work"

files="$work/files"
mkdir "$files"
names=("first file.txt" "second.dat" "third.bin")
for name in "${names[@]}"; do head -c 20000 /dev/urandom > "$files/$name"; done
locked="locked.txt"
head -c 20000 /dev/urandom > "$files/$locked"
chmod 444 "$files/$locked"

# Started in the files' folder, where its file dialog opens, so only their names are typed.
(cd "$files" && exec "$program" -qwindowtitle Hello -reverse) &
app_pid=$!
window=$(main_window "$app_pid")
wait_until 60 sh -c "xwininfo -id $window | grep -q 'Map State: IsViewable'" || fail "not mapped"

title=$(xdotool getwindowname "$window")
[ "$title" = "Tovrin File Eraser 1.0 Freeware!" ] || fail "window title is '$title'"
geometry=$(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
[ "$geometry" = "477x358" ] || fail "window is $geometry"
hints=$(xprop -id "$window" WM_NORMAL_HINTS)
grep -q "minimum size: 477 by 358" <<<"$hints" && grep -q "maximum size: 477 by 358" <<<"$hints" ||
    fail "the window can be resized: $hints"

# shot NAME [WINDOW]: once the window's drawing has come to rest, its picture.
shot() {
    [ -n "$shots" ] || return 0
    wait_until 60 settled "${2:-$window}" || fail "the window never stopped changing for $1"
    import -window "${2:-$window}" "$shots/$1.png"
}
[ -z "$shots" ] || mkdir -p "$shots"

# Welcome: the title side of the picture on the right.
focus "$window"
wait_until 60 looks "$window" blue 440 200 || fail "the welcome picture is not shown"
looks "$window" blue 60 200 && fail "the welcome page shows the wrong picture"
shot 1-welcome

# Add files: the banner's logo is light where the welcome page is blue.
xdotool key alt+n
wait_until 60 looks "$window" light 424 14 || fail "Next did not open the list page"

choose_files "$app_pid" "$window" 10 "${names[0]}" "${names[1]}" "${names[2]}" "$locked"
shot 2-add-files

# Process: the read-only file gets its box, named and with the reason; the others go.
xdotool key alt+n
wait_until 60 dialog_open "$app_pid" || fail "no failure box for the read-only file"
box=$(xdotool search --onlyvisible --pid "$app_pid" | grep -vx "$window" | head -n 1)
[ "$(xdotool getwindowname "$box")" = "Tovrin File Eraser [Free]" ] ||
    fail "the failure box has no caption 'Tovrin File Eraser [Free]'"
shot 5-failure "$box"
# Without a window manager the box does not take the keyboard: OK is clicked, at its place in
# the box's bottom right corner, once the box is drawn where it stays.
wait_until 60 settled "$box" || fail "the failure box never stopped changing"
read -r bx by bw bh < <(xwininfo -id "$box" |
    awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
         /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }')
xdotool mousemove --sync $((bx + bw - 50)) $((by + bh - 16)) click 1
wait_until 60 eval '! dialog_open "$app_pid"' || fail "OK did not close the failure box"
[ -e "$files/$locked" ] || fail "the read-only file was erased"
gone() { for name in "${names[@]}"; do [ ! -e "$files/$name" ] || return 1; done; }
wait_until 120 gone || fail "the files were not erased: $(ls "$files")"
wait_until 60 looks "$window" red 367 153 || fail "the processing page is not shown"  # in "Deleted!"
shot 3-process

# Finish: the title side on the left now.
focus "$window"
xdotool key alt+n
wait_until 60 looks "$window" blue 250 200 || fail "Next did not open the closing page"
looks "$window" blue 440 200 && fail "the closing page shows the wrong picture"
shot 4-finish

# Close ends the program.
xdotool key alt+c
wait_until 60 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "Close did not end the program"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ $status -eq 0 ] || fail "the program exited with $status"
left=$(find "$work/config" "$work/data" "$work/tmp" -mindepth 1 | head -n 5)
[ -z "$left" ] || fail "the program left files behind: $left"

# At 200%: the same layout at twice the size, pictures drawn for that scale.
QT_SCALE_FACTOR=2 "$program" &
app_pid=$!
window=$(main_window "$app_pid")
wait_until 60 sh -c "xwininfo -id $window | grep -q 'Map State: IsViewable'" || fail "not mapped"
geometry=$(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
[ "$geometry" = "954x716" ] || fail "at 200% the window is $geometry"
focus "$window"
wait_until 60 looks "$window" blue 880 400 || fail "the welcome picture is not shown at 200%"
shot 6-welcome-200
xdotool key alt+e
wait_until 60 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "Exit did not end the program at 200%"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ $status -eq 0 ] || fail "the program exited with $status at 200%"
left=$(find "$work/tmp" -mindepth 1 | head -n 5)
[ -z "$left" ] || fail "the program left files behind at 200%: $left"
echo "PASS: the whole road in a real window"
