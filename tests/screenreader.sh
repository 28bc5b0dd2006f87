#!/usr/bin/env bash
# What a person who cannot see the screen hears on the whole road: the program in a real X
# window under Xvfb and a light window manager, the screen reader Orca listening, the road
# walked by keyboard (tests/screenreader_drive.py). Orca logs every line it would speak; at
# each step the last line must say what the page is for: the welcome text, that Next erases
# the listed files for good, the run's result, the closing text; the failure box of a
# read-only file must be read with its path and reason. The progress line must never be
# spoken.
# Everything runs inside its own D-Bus session, with its runtime, configuration and home
# folders under FOLDER; no speech server is started. Every wait has a timeout and every
# process it starts is stopped.
#
# Usage: screenreader.sh PROGRAM FOLDER
# Exits 77 (skipped) when Xvfb, xdotool, xprop, openbox, D-Bus, AT-SPI for Python or Orca is missing,
# or when Orca cannot start.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
python=/usr/bin/python3  # Debian's, which has the AT-SPI bindings
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ "${1:-}" != --in-session ]; then
    [ $# -ge 2 ] || fail "usage: screenreader.sh PROGRAM FOLDER"
    for tool in Xvfb xdotool xprop openbox dbus-run-session orca; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    [ -e /usr/share/dbus-1/services/org.a11y.Bus.service ] || skip "at-spi2-core is not installed"
    "$python" -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
        skip "AT-SPI for Python (python3-gi, gir1.2-atspi-2.0) is not installed"

    rm -rf "$2"
    mkdir -p "$2"
    work=$(realpath "$2")
    [ ${#work} -lt 80 ] || fail "the folder's path is too long for sockets in it: $work"
    mkdir -m 700 "$work/runtime"
    mkdir "$work/config" "$work/data" "$work/cache" "$work/home" "$work/tmp" "$work/files"
    # Nothing of the caller's session, Qt's own file dialog, and every folder a program may
    # write to under ours, set before the bus starts: the services it starts (the
    # accessibility bus, dconf) get the bus's environment.
    unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP QT_QPA_PLATFORM QT_QPA_PLATFORMTHEME QT_IM_MODULE \
        QT_SCALE_FACTOR AT_SPI_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS SPEECHD_ADDRESS
    export XDG_SESSION_TYPE=x11 XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
    export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
    export TMPDIR="$work/tmp"
    export LC_ALL=C.UTF-8 # the dialog's field is found by its English name

    xvfb_pid=""
    trap 'stop "$xvfb_pid"' EXIT
    start_xvfb "$work"
    unset DISPLAY XAUTHORITY
    status=0
    # The services the bus starts get no display, so none of them outlives it on the X server.
    dbus-run-session -- bash "${BASH_SOURCE[0]}" --in-session "$@" || status=$?
    exit $status
fi
shift
program=$(realpath "$1")
work=$(realpath "$2")
export DISPLAY=":$(cat "$work/display")"

wm_pid="" orca_pid="" app_pid=""
trap 'stop "$app_pid"; stop "$orca_pid" INT; stop "$wm_pid"' EXIT

# Orca gets focus events only from a window that is given the keyboard, as a window manager
# does.
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!
wait_until 10 eval "xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window" ||
    fail "openbox did not start"

# Orca logs what it would speak without a speech server, so none is started or reached.
SPEECHD_CMD=/nonexistent SPEECHD_ADDRESS="unix_socket:$XDG_RUNTIME_DIR/no-speech-server" \
    orca --debug-file="$work/orca.log" >"$work/orca.out" 2>&1 &
orca_pid=$!
orca_listens() {
    "$python" - <<'PYTHON'
import sys, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
desktop = Atspi.get_desktop(0)
names = [desktop.get_child_at_index(i).get_name() for i in range(desktop.get_child_count())]
sys.exit(0 if "orca" in names else 1)
PYTHON
}
# Orca takes long to start on a busy machine.
if ! wait_until 90 orca_listens; then
    tail -n 5 "$work/orca.out"
    skip "Orca did not start"
fi

for name in "first file.txt" "second.dat" "third.bin" "read-only.txt"; do
    head -c 20000 /dev/urandom >"$work/files/$name"
done
chmod 444 "$work/files/read-only.txt"  # refused, with its box
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$program" >"$work/program.log" 2>&1 &
app_pid=$!
# Each step waits for Orca to have spoken before the next.
ORCA_PID=$orca_pid timeout 600 "$python" "$here/screenreader_drive.py" walk "$work/files/"* ||
    fail "the walk failed (the program said: $(tail -n 5 "$work/program.log"))"
wait_until 20 eval "! kill -0 $app_pid 2>/dev/null" || fail "Close did not end the program"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ $status -eq 0 ] || fail "the program exited with $status"
left=$(cd "$work/files" && echo *)
[ "$left" = read-only.txt ] || fail "the files left are not just the read-only one: $left"

# Orca writes its log when it ends, once it has spoken the last step's mark.
"$python" "$here/screenreader_drive.py" idle "$orca_pid" || fail "Orca did not catch up"
stop "$orca_pid" INT
orca_pid=""
left=$(find "$work/home" "$work/tmp" -mindepth 1 | head -n 5)
[ -z "$left" ] || fail "files were left in the home or temporary folder: $left"
"$python" "$here/screenreader_drive.py" heard "$work/orca.log" || fail "a step was not heard"
echo "PASS: a screen reader hears what each page is for, the run's result and the closing text"
