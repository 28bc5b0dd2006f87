#!/usr/bin/env bash
# The program on a Wayland desktop, in a real window: headless weston and no X display, the
# program started as a desktop starts it (Qt picks its platform itself) and driven over AT-SPI
# through one run (tests/wayland_drive.py). It must run natively, never through X11, with its
# caption, app id and fixed size, its box attached to the window, and the listed files erased.
# Then once more on a screen at 200%, where it must draw at twice the size.
# Everything runs inside its own D-Bus session, with its configuration and home folders under
# FOLDER and its runtime folder in /tmp; every wait is for a state, with a generous limit, and
# every process it starts is stopped.
#
# Usage: wayland.sh PROGRAM QT_PLUGIN_FOLDER FOLDER [SHOTS_FOLDER]
# (screenshots of each step go to SHOTS_FOLDER). Exits 77 (skipped) when weston, D-Bus,
# AT-SPI for Python or Qt's Wayland plugin is missing.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
python=/usr/bin/python3  # Debian's, which has the AT-SPI bindings
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ "${1:-}" != --in-session ]; then
    [ $# -ge 3 ] || fail "usage: wayland.sh PROGRAM QT_PLUGIN_FOLDER FOLDER [SHOTS_FOLDER]"
    command -v weston >/dev/null || skip "weston is not installed"
    command -v dbus-run-session >/dev/null || skip "dbus-run-session (dbus) is not installed"
    [ -e /usr/share/dbus-1/services/org.a11y.Bus.service ] || skip "at-spi2-core is not installed"
    "$python" -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
        skip "AT-SPI for Python (python3-gi, gir1.2-atspi-2.0) is not installed"
    ls "$2"/platforms/libqwayland-*.so >/dev/null 2>&1 ||
        skip "Qt's Wayland plugin (qt6-wayland) is not in $2/platforms"

    rm -rf "$3"
    mkdir -p "$3"
    work=$(realpath "$3")
    # Sockets live in the runtime folder, and a socket's path has room for 107 bytes only: the
    # build folder may lie deeper than that leaves, so the runtime folder is a short private
    # one in /tmp (mktemp makes it 0700), removed when the test ends.
    runtime=$(mktemp -d /tmp/tfe-wayland.XXXXXX) || fail "cannot make a runtime folder in /tmp"
    trap 'rm -rf "$runtime"' EXIT
    mkdir "$work/config" "$work/data" "$work/cache" "$work/home" "$work/files"
    # As on a Wayland desktop: no X display, Qt's own file dialog, nothing of the caller's
    # session, and every folder a program may write to under ours. This is set before the bus
    # starts: the services it starts (the accessibility bus) get the bus's environment.
    unset DISPLAY XAUTHORITY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP QT_QPA_PLATFORM \
        QT_QPA_PLATFORMTHEME QT_IM_MODULE QT_SCALE_FACTOR QT_WAYLAND_SHELL_INTEGRATION \
        QT_WAYLAND_DECORATION QT_WAYLAND_DISABLE_WINDOWDECORATION AT_SPI_BUS_ADDRESS
    export XDG_SESSION_TYPE=wayland XDG_RUNTIME_DIR="$runtime" HOME="$work/home"
    export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
    export LC_ALL=C.UTF-8  # the dialog's field is found by its English name
    # A session bus of our own: nothing reaches the user's, and libdbus neither starts one of
    # its own nor notes one in the home folder.
    status=0
    dbus-run-session -- bash "${BASH_SOURCE[0]}" --in-session "$@" || status=$?
    exit $status
fi
shift
program=$(realpath "$1")
work=$(realpath "$3")
shots=${4:-}

weston_pid="" app_pid="" log="$work/program.log"
trap 'stop "$app_pid"; stop "$weston_pid"' EXIT
show_logs() {
    echo "--- the program's output, without the protocol (last lines):"
    grep -v '^\[' "$log" 2>/dev/null | tail -n 20 || true
    echo "--- weston's log (last lines):"
    tail -n 20 "$work/weston.log" || true
}

debug=()
if [ -n "$shots" ]; then
    mkdir -p "$shots"
    export TFE_SHOTS=$(realpath "$shots")
    debug=(--debug)  # lets weston-screenshooter in
fi

# start_weston SCALE: headless weston, which draws no frames for its windows, as GNOME does not.
start_weston() {
    stop "$weston_pid"
    local socket=wayland-tfe-$1
    weston --backend=headless-backend.so --use-pixman --width=1024 --height=768 --scale="$1" \
        --no-config --idle-time=0 --socket="$socket" --log="$work/weston.log" "${debug[@]}" &
    weston_pid=$!
    wait_until 60 test -S "$XDG_RUNTIME_DIR/$socket" || { show_logs; fail "weston did not start"; }
    export WAYLAND_DISPLAY=$socket
}

# start_program: the program with its Wayland requests logged, readable over AT-SPI.
# Headless weston has no input devices and so advertises no wl_seat at all, which no desktop
# does (GNOME, KDE and sway always have a seat, keyboard or not). Qt 6.4's Wayland input
# context then reads the seat that is not there as soon as a text field draws its cursor, and
# crashes; Qt's compose input context, which Qt takes where no input method is offered, does
# not.
start_program() {
    QT_IM_MODULE=compose QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 WAYLAND_DEBUG=1 "$program" \
        >"$log" 2>&1 &
    app_pid=$!
}

# toplevel_titled TITLE: the Wayland object (@N) of the window that took this title.
toplevel_titled() {
    grep -o "xdg_toplevel@[0-9]*\.set_title(\"$1\")" "$log" | head -n 1 | grep -o '@[0-9]*'
}

# Natively: the window is an xdg_toplevel with its caption, app id and fixed size.
start_weston 1
start_program
title='Tovrin File Eraser 1.0 Freeware!'
wait_until 60 toplevel_titled "$title" >/dev/null || { show_logs; fail "no xdg_toplevel titled '$title'"; }
window=$(toplevel_titled "$title")
for request in 'set_app_id("tovrin-file-eraser")' 'set_min_size(477, 358)' 'set_max_size(477, 358)'; do
    grep -qF "xdg_toplevel$window.$request" "$log" || fail "the window did not ask $request"
done
if grep -v '^\[' "$log" | grep -i 'xcb'; then fail "Qt tried X11"; fi

# Over AT-SPI: the caption, the box, the real file dialog, the run, Close.
paths=()
for name in "first file.txt" "second.dat" "third.bin"; do
    head -c 20000 /dev/urandom >"$work/files/$name"
    paths+=("$work/files/$name")
done
timeout 200 "$python" "$here/wayland_drive.py" "${paths[@]}" || { show_logs; fail "the run over AT-SPI failed"; }
for path in "${paths[@]}"; do [ ! -e "$path" ] || fail "$path is still there"; done

# The box belongs to the window, so the compositor puts it over the window.
box=$(toplevel_titled 'Tovrin File Eraser \[Free\]') || fail "the box was no xdg_toplevel"
grep -qF "xdg_toplevel$box.set_parent(xdg_toplevel$window)" "$log" ||
    fail "the box was not attached to the window"

wait_until 60 eval "! kill -0 $app_pid 2>/dev/null" || fail "Close did not end the program"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ $status -eq 0 ] || { show_logs; fail "the program exited with $status"; }

# On a screen at 200% it draws at twice the size: the window with Qt's frame around it.
start_weston 2
start_program
wait_until 60 grep -q 'wl_surface@[0-9]*\.set_buffer_scale(2)' "$log" ||
    { show_logs; fail "the window is not drawn at 200%"; }
wait_until 60 grep -q 'create_buffer(new id wl_buffer@[0-9]*, 0, 966, 782,' "$log" ||
    { show_logs; fail "no buffer of 966 by 782 pixels for the window at 200%"; }
stop "$app_pid"
app_pid=""

left=$(find "$work/config" "$work/data" "$work/home" -mindepth 1 | head -n 5)
[ -z "$left" ] || fail "files were left behind: $left"
echo "PASS: natively on Wayland, a run driven over AT-SPI, and drawn at 200%"
