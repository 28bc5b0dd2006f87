#!/usr/bin/env bash
# The whole road in a real X window, as a person goes it: welcome, add four files through the
# file dialog, erase them (one is read-only: its failure box is answered), the closing page,
# Close. Then the welcome page once more at 200% scaling, and Exit. The program is started with
# Qt's own options, which it must ignore, and must leave its configuration, data and temporary
# folders empty. Starts its own Xvfb and its own session bus; every wait has a timeout and every
# process it starts is stopped by its PID.
#
# Usage: road.sh PROGRAM [SHOTS_FOLDER]   (screenshots of each page go to SHOTS_FOLDER)
# Exits 77 (skipped) when Xvfb, xdotool or dbus-run-session is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
for tool in Xvfb xdotool xwininfo xprop import dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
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

"$program" -qwindowtitle Hello -reverse &
app_pid=$!
wait_until 20 xdotool search --onlyvisible --pid "$app_pid" --name "Tovrin" >/dev/null ||
    fail "the window did not appear"
window=$(xdotool search --onlyvisible --pid "$app_pid" --name "Tovrin" | head -n 1)
wait_until 10 sh -c "xwininfo -id $window | grep -q 'Map State: IsViewable'" || fail "not mapped"

title=$(xdotool getwindowname "$window")
[ "$title" = "Tovrin File Eraser 1.0 Freeware!" ] || fail "window title is '$title'"
geometry=$(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
[ "$geometry" = "477x358" ] || fail "window is $geometry"
hints=$(xprop -id "$window" WM_NORMAL_HINTS)
grep -q "minimum size: 477 by 358" <<<"$hints" && grep -q "maximum size: 477 by 358" <<<"$hints" ||
    fail "the window can be resized: $hints"

# pixel X Y: the colour at a point of the window, as RRGGBB.
pixel() {
    import -window "$window" -crop "1x1+$1+$2" +repage -depth 8 txt:- 2>/dev/null |
        tail -n 1 | grep -o '#[0-9A-Fa-f]\{6\}' | tr -d '#'
}
# looks COLOUR_TEST X Y: whether the pixel passes one of the tests below.
looks() {
    local hex
    hex=$(pixel "$2" "$3") || return 1
    [ -n "$hex" ] || return 1
    local r=$((16#${hex:0:2})) g=$((16#${hex:2:2})) b=$((16#${hex:4:2}))
    case $1 in
        blue) [ $b -gt 90 ] && [ $b -gt $((r + 60)) ] ;;
        light) [ $r -gt 200 ] && [ $g -gt 200 ] && [ $b -gt 200 ] ;;
        red) [ $r -gt 180 ] && [ $g -lt 60 ] && [ $b -lt 60 ] ;;
    esac
}
shot() { [ -z "$shots" ] || import -window "$window" "$shots/$1.png"; }
focus() { xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"; sleep 0.2; }
visible_windows() { xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | wc -l; }
dialog_open() { [ "$(visible_windows)" -gt 1 ]; }
[ -z "$shots" ] || mkdir -p "$shots"

# Welcome: the title side of the picture on the right.
focus
wait_until 10 looks blue 440 200 || fail "the welcome picture is not shown"
looks blue 60 200 && fail "the welcome page shows the wrong picture"
shot 1-welcome

# Add files: the banner's logo is light where the welcome page is blue.
xdotool key alt+n
wait_until 10 looks light 424 14 || fail "Next did not open the list page"

xdotool key alt+a
wait_until 10 dialog_open || fail "Add File(s) did not open the dialog"
sleep 0.5
xdotool type --delay 10 "$files/"
xdotool getwindowfocus; xdotool key Return; sleep 0.5; xdotool getwindowfocus
sleep 0.5
xdotool type --delay 10 "\"${names[0]}\" \"${names[1]}\" \"${names[2]}\" \"$locked\""
xdotool getwindowfocus; xdotool key Return; sleep 0.5; xdotool getwindowfocus
wait_until 10 eval "! dialog_open" || fail "the dialog did not close"
focus
sleep 0.3
shot 2-add-files

# Process: the read-only file gets its box, named and with the reason; the others go.
xdotool key alt+n
wait_until 20 dialog_open || fail "no failure box for the read-only file"
box=$(xdotool search --onlyvisible --pid "$app_pid" | grep -vx "$window" | head -n 1)
[ "$(xdotool getwindowname "$box")" = "Tovrin File Eraser [Free]" ] ||
    fail "the failure box has no caption 'Tovrin File Eraser [Free]'"
sleep 0.5
[ -z "$shots" ] || import -window "$box" "$shots/5-failure.png"
# Without a window manager the box does not take the keyboard: OK is clicked, at its place in
# the box's bottom right corner.
read -r bx by bw bh < <(xwininfo -id "$box" |
    awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
         /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }')
xdotool mousemove --sync $((bx + bw - 50)) $((by + bh - 16)) click 1
wait_until 10 eval "! dialog_open" || fail "OK did not close the failure box"
[ -e "$files/$locked" ] || fail "the read-only file was erased"
gone() { for name in "${names[@]}"; do [ ! -e "$files/$name" ] || return 1; done; }
wait_until 30 gone || fail "the files were not erased: $(ls "$files")"
wait_until 10 looks red 367 153 || fail "the processing page is not shown"  # in "Deleted!"
sleep 0.3
shot 3-process

# Finish: the title side on the left now.
focus
xdotool key alt+n
wait_until 10 looks blue 250 200 || fail "Next did not open the closing page"
looks blue 440 200 && fail "the closing page shows the wrong picture"
shot 4-finish

# Close ends the program.
xdotool key alt+c
wait_until 10 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "Close did not end the program"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ $status -eq 0 ] || fail "the program exited with $status"
left=$(find "$work/config" "$work/data" "$work/tmp" -mindepth 1 | head -n 5)
[ -z "$left" ] || fail "the program left files behind: $left"

# At 200%: the same layout at twice the size, pictures drawn for that scale.
QT_SCALE_FACTOR=2 "$program" &
app_pid=$!
wait_until 20 xdotool search --onlyvisible --pid "$app_pid" --name "Tovrin" >/dev/null ||
    fail "the window did not appear at 200%"
window=$(xdotool search --onlyvisible --pid "$app_pid" --name "Tovrin" | head -n 1)
wait_until 10 sh -c "xwininfo -id $window | grep -q 'Map State: IsViewable'" || fail "not mapped"
geometry=$(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
[ "$geometry" = "954x716" ] || fail "at 200% the window is $geometry"
focus
wait_until 10 looks blue 880 400 || fail "the welcome picture is not shown at 200%"
sleep 0.3
shot 6-welcome-200
xdotool key alt+e
wait_until 10 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "Exit did not end the program at 200%"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ $status -eq 0 ] || fail "the program exited with $status at 200%"
left=$(find "$work/tmp" -mindepth 1 | head -n 5)
[ -z "$left" ] || fail "the program left files behind at 200%: $left"
echo "PASS: the whole road in a real window"
