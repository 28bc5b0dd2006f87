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
    wait_until 10 test -s "$1/display" || fail "Xvfb did not start"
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
