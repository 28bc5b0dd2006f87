# Shared by the tests that run the program for real (road, stop, screen reader, Wayland):
# sourced, never run on its own.

# skip REASON, fail REASON: end the test as skipped (exit 77, which ctest counts as skipped)
# or as failed.
skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*"
    # A test that started an Xvfb says whether the server is still there, and what it said.
    if [ -n "${xvfb_pid:-}" ] && ! kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "Xvfb (pid $xvfb_pid) has ended; it said:"
        tail -n 20 "${xvfb_log:-/dev/null}" 2>/dev/null || true
    fi
    exit 1
}

# Every wait below is for a state, polled, with a limit generous enough for a slow (sanitizer)
# build on a loaded machine: the limit only ends a test that would never get there.

# wait_until SECONDS COMMAND...: polls the command every 0.05 s until it succeeds.
wait_until() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

# stop PID [SIGNAL]: asks the process to end (SIGTERM, or SIGNAL), forces it after 10 s, and
# reaps it.
stop() {
    [ -n "$1" ] || return 0
    kill "-${2:-TERM}" "$1" 2>/dev/null || true
    wait_until 10 eval "! kill -0 $1 2>/dev/null" || kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# start_xvfb FOLDER: an Xvfb on a free display, which it names through a descriptor into
# FOLDER/display; sets DISPLAY and xvfb_pid. It never resets: by default the server starts
# over when its last client leaves, and a program started at that moment cannot connect.
start_xvfb() {
    xvfb_log="$1/xvfb.log"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$1/display" 2>"$xvfb_log" &
    xvfb_pid=$!
    wait_until 60 test -s "$1/display" || fail "Xvfb did not start"
    export DISPLAY=":$(cat "$1/display")"
}

# private_folders FOLDER: Qt's own file dialog (no desktop's), and configuration, data, cache,
# runtime and temporary folders of the program's own under FOLDER.
private_folders() {
    unset XDG_CURRENT_DESKTOP QT_QPA_PLATFORMTHEME QT_QPA_PLATFORM
    export XDG_CONFIG_HOME="$1/config" XDG_DATA_HOME="$1/data" XDG_CACHE_HOME="$1/cache"
    export XDG_RUNTIME_DIR="$1/runtime" TMPDIR="$1/tmp"
    mkdir -m 700 "$1/runtime" "$1/config" "$1/data" "$1/tmp"
}

# The program's windows under X, found by its PID (xdotool, xwininfo; import for pictures).

# visible_windows PID: how many windows the program shows.
visible_windows() { xdotool search --onlyvisible --pid "$1" 2>/dev/null | wc -l; }
# dialog_open PID: whether it shows more than its main window.
dialog_open() { [ "$(visible_windows "$1")" -gt 1 ]; }
# main_window PID: waits for the program's main window and names it.
main_window() {
    wait_until 60 xdotool search --onlyvisible --pid "$1" --name "Tovrin" >/dev/null ||
        fail "the window did not appear"
    xdotool search --onlyvisible --pid "$1" --name "Tovrin" | head -n 1
}
# has_focus WINDOW: whether the window holds the keyboard.
has_focus() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }
# focus WINDOW: gives the window the keyboard, and waits until it has it. With no window
# manager nothing else moves the focus, so keys go there from then on.
focus() {
    xdotool windowfocus "$1" 2>/dev/null || true
    wait_until 60 has_focus "$1" || fail "window $1 did not take the keyboard"
}
# choose_files PID WINDOW DELAY NAME...: lists the named files of the folder the file dialog
# opens in, through Add File(s): the dialog takes the keyboard as it opens, its file name field
# first, and the names are typed there quoted, DELAY ms a key. The window has the keyboard back
# at the end.
choose_files() {
    local pid=$1 window=$2 delay=$3 dialog quoted="" name
    shift 3
    xdotool key alt+a
    wait_until 60 dialog_open "$pid" || fail "Add File(s) did not open the dialog"
    dialog=$(xdotool search --onlyvisible --pid "$pid" | grep -vx "$window" | head -n 1)
    wait_until 60 has_focus "$dialog" || fail "the file dialog did not take the keyboard"
    for name in "$@"; do quoted+="\"$name\" "; done
    xdotool type --delay "$delay" "$quoted"
    xdotool key Return
    wait_until 60 eval '! dialog_open "$pid"' || fail "the dialog did not close"
    focus "$window"
}
# pixel WINDOW X Y: the colour at a point of the window, as RRGGBB.
pixel() {
    import -window "$1" -crop "1x1+$2+$3" +repage -depth 8 txt:- 2>/dev/null |
        tail -n 1 | grep -o '#[0-9A-Fa-f]\{6\}' | tr -d '#'
}
# looks WINDOW COLOUR X Y: whether the pixel there is blue, light or red.
looks() {
    local hex
    hex=$(pixel "$1" "$3" "$4") || return 1
    [ -n "$hex" ] || return 1
    local r=$((16#${hex:0:2})) g=$((16#${hex:2:2})) b=$((16#${hex:4:2}))
    case $2 in
        blue) [ $b -gt 90 ] && [ $b -gt $((r + 60)) ] ;;
        light) [ $r -gt 200 ] && [ $g -gt 200 ] && [ $b -gt 200 ] ;;
        red) [ $r -gt 180 ] && [ $g -lt 60 ] && [ $b -lt 60 ] ;;
    esac
}
# settled WINDOW: whether the window shows the same picture twice, 0.2 s apart: what it draws
# has come to rest, and a screenshot catches no half-drawn frame.
settled() {
    local before
    before=$(import -window "$1" rgb:- 2>/dev/null | md5sum)
    sleep 0.2
    [ "$before" = "$(import -window "$1" rgb:- 2>/dev/null | md5sum)" ]
}
