#!/usr/bin/env bash
# The command-line eraser: a call it does not understand erases nothing; it takes no list of
# lines (a line cannot carry a name holding a line break) and -0 carries any name; names it
# reports are escaped as the window shows them; it binds every path before it erases a file; a
# stop signal lets the file in work finish, leaves the rest as they were and names them.
#
# Usage: tfe_erase.sh TFE_ERASE [PART]
#   no PART   the command line, its input and its stops
#   threads   under a limit on processes that leaves one thread or none to spare, as another
#             user (the limit does not bind root); exits 77 (skipped) when not run as root
#   binding   a stop while a long list is bound, each look at a file slowed by strace; exits 77
#             (skipped) where strace is missing or cannot trace
#   wakeup    every write the program makes fails (strace), its engine's wake-ups too: the run
#             still ends; exits 77 (skipped) where strace is missing or cannot trace
#   syncfail  the first folder sync fails (strace): the last line names it once; exits 77
#             (skipped) where strace is missing or cannot trace
#   fuse      files swapped for others of the same time and size on bindfs; exits 77 (skipped)
#             when not run as root or where bindfs cannot be mounted
set -euo pipefail
erase=$(realpath "$1")
part=${2:-main}
# Where tfe_erase's options are told: the table of its options among the benchmarks.
documented=$(dirname "$(realpath "$0")")/../docs/benchmarks.md
work=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
# need_strace: skips the part where strace is missing or may not trace here.
need_strace() {
    command -v strace >/dev/null || skip "strace is missing"
    strace -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace here"
}
cd "$work"

# wait_for DESCRIPTION COMMAND...: polls until the command succeeds; fails after a generous time.
wait_for() {
    local what=$1 tries=0
    shift
    until "$@"; do
        tries=$((tries + 1))
        [ $tries -lt 12000 ] || fail "waited two minutes for $what"
        sleep 0.01
    done
}
still_running() { kill -0 "$pid" 2>/dev/null; }

# held_reports PIPE: makes a pipe at that path for a run's reports, to be started next with its
# standard error there; then `reader` opens it on descriptor 3. The run can go no further than
# some 64 KiB of reports until the test reads them, so a list with many missing paths holds
# the run at those, however long the test takes to act.
held_reports() {
    rm -f "$1"
    mkfifo "$1"
}
reader() { exec 3<"$1"; }

# missing FOLDER: 2,000 paths in it that name no file, each reported when its turn comes.
missing() { seq -f "$1/missing%g" 1 2000; }

# stop_midway FOLDER THREADS RUNNER...: SIGTERM once the first of six large files is gone, one
# file at a time. After the second, 2,000 missing paths are reported into a pipe that the test
# reads only after the signal: the run is held there, so files are left to stop however late
# the signal comes. The run must end with 143, finish the file in work, leave the others as
# they were and name each of them. With THREADS, the run must have that many threads while it
# erases.
stop_midway() {
    local big=$1 threads=$2
    shift 2
    for i in 0 1 2 3 4 5; do head -c $((64 << 20)) /dev/urandom > "$big/f$i"; done
    (cd "$big" && sha256sum f? > "$work/big.sums")
    [ -z "${owner:-}" ] || chown "$owner:$owner" "$big"/f?
    local held
    mapfile -t held < <(missing "$big")
    held_reports "$work/stop.pipe"
    "$@" --workers 1 "$big/f0" "$big/f1" "${held[@]}" "$big"/f[2-5] 2>"$work/stop.pipe" &
    pid=$!
    reader "$work/stop.pipe"
    first_gone_or_ended() { [ ! -e "$big/f0" ] || ! still_running; }
    wait_for "the first file to go" first_gone_or_ended
    if [ -n "$threads" ] && still_running; then
        local now
        now=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
        [ "$now" = "$threads" ] || fail "it erases with $now threads, not $threads"
    fi
    kill -TERM "$pid" 2>/dev/null || true
    cat <&3 > "$work/stop.err"
    exec 3<&-
    local status=0
    wait "$pid" || status=$?
    pid=
    [ $status -eq 143 ] || fail "stopped by SIGTERM, it exited with $status, not 143: $(head -n 3 "$work/stop.err")"
    local not_started=0 sum name
    while read -r sum name; do
        if grep -qxF "$big/$name: not erased: the run was stopped first" "$work/stop.err"; then
            [ -e "$big/$name" ] || fail "$name is listed as not erased, but it is gone"
            [ "$(sha256sum < "$big/$name" | cut -d' ' -f1)" = "$sum" ] || fail "$name was changed, not erased"
            not_started=$((not_started + 1))
        else
            [ ! -e "$big/$name" ] || fail "$name is neither erased nor listed as not erased"
        fi
    done < "$work/big.sums"
    [ $not_started -gt 0 ] || fail "every file was erased before the signal came; nothing was stopped"
    [ "$(grep -c "^$big/missing[0-9]*: " "$work/stop.err")" -eq 2000 ] ||
        fail "not each missing path was reported once: $(grep -c "^$big/missing" "$work/stop.err")"
    [ "$(grep -vc "^$big/missing[0-9]*: " "$work/stop.err")" -eq $not_started ] ||
        fail "more was reported: $(grep -v "^$big/missing" "$work/stop.err" | head -n 3)"
    [ -z "$(ls -A "$big" | grep -v '^f[0-5]$')" ] || fail "a file was left under another name: $(ls -A "$big")"
    rm -f "$big"/f?
    echo "PASS: SIGTERM finished the file in work and left $not_started large files untouched, each named"
}

# --- under a limit on processes, as a user no other process runs as, so that the count of its
# tasks is known. What that user must reach (the program too) is in a private folder under /tmp
# it may pass through, wherever the build tree is.
if [ "$part" = threads ]; then
    [ "$(id -u)" -eq 0 ] || skip "the limit on processes binds only a user without root's capabilities; run as root to drop to one"
    command -v setpriv >/dev/null && command -v prlimit >/dev/null || skip "setpriv and prlimit (util-linux) are missing"
    private=$(mktemp -d /tmp/tfe-erase-XXXXXX)
    trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null; rm -rf "$work" "$private"' EXIT
    chmod 0711 "$private"
    # runs_as UID: whether a process runs with that real user id (the one the limit counts by).
    runs_as() {
        local status key real rest
        for status in /proc/[0-9]*/status; do
            while read -r key real rest; do
                [ "$key" = Uid: ] || continue
                [ "$real" != "$1" ] || return 0
                break
            done 2>/dev/null < "$status" || true
        done
        return 1
    }
    owner=4000000
    while getent passwd "$owner" >/dev/null || runs_as "$owner"; do owner=$((owner + 1)); done
    install -m 0755 "$erase" "$private/tfe_erase"
    mkdir -m 0700 "$private/files"
    chown "$owner:$owner" "$private/files"
    # The leak check at the end of a sanitizer build needs a thread of its own.
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    # Run as that user, under a limit on its tasks: `--nproc=N --` and the command follow.
    limited=(setpriv --reuid="$owner" --regid="$owner" --clear-groups -- prlimit)
    for spare in 1 0; do
        for i in $(seq 1 20); do printf 'file %s' "$i" > "$private/files/f$i"; done
        chown "$owner:$owner" "$private/files"/f*
        status=0
        "${limited[@]}" --nproc=$((1 + spare)) -- "$private/tfe_erase" "$private/files"/f* \
            2>"$work/limited.err" || status=$?
        spared=$([ $spare -eq 1 ] && echo "one thread" || echo "no thread")
        [ $status -eq 0 ] || fail "with $spared to spare it exited with $status: $(head -n 3 "$work/limited.err")"
        [ ! -s "$work/limited.err" ] || fail "with $spared to spare it reported: $(head -n 3 "$work/limited.err")"
        [ -z "$(ls -A "$private/files")" ] || fail "with $spared to spare it left: $(ls -A "$private/files")"
        echo "PASS: with $spared to spare, every file is erased"
    done
    # With none to spare, the program's own thread erases, and a signal still stops it at a
    # file boundary.
    stop_midway "$private/files" 1 "${limited[@]}" --nproc=1 -- "$private/tfe_erase"
    exit 0
fi

# --- a stop while the list is bound: strace slows each look at a file, so that binding 20,000
# paths takes far longer than the stop may. Once the signal is sent, each binder may finish the
# path in its hands, and no more: what the log shows looked at afterwards is counted.
if [ "$part" = binding ]; then
    need_strace
    # The leak check at the end of a sanitizer build cannot work under ptrace.
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    many=$work/many
    mkdir "$many"
    seq -f "$many/f%05g" 0 19999 > "$work/names"
    (cd "$many" && seq -f "f%05g" 0 19999 | xargs touch)
    tr '\n' '\0' < "$work/names" > "$work/list"
    tracee() { tr -d ' ' < "/proc/$pid/task/$pid/children" 2>/dev/null; }
    binding_started() { ! still_running || grep -qF "$many/f" "$work/trace"; }
    for signal in TERM INT HUP; do
        : > "$work/trace"
        # A job started in the background ignores SIGINT unless told otherwise.
        env --default-signal=INT strace -f -qq -o "$work/trace" -e trace=statx \
            -e inject=statx:delay_enter=5000 "$erase" -0 < "$work/list" 2>"$work/binding.err" &
        pid=$!
        wait_for "binding to start" binding_started
        child=$(tracee)
        [ -n "$child" ] || fail "the run ended before SIG$signal could be sent: $(head -n 3 "$work/binding.err")"
        # Counted once the signal is sent: what was looked at before it, and perhaps the path
        # each binder had in hand then. A late count only makes the check below weaker.
        kill "-$signal" "$child"
        looked=$(grep -cF "$many/f" "$work/trace")
        ended() { ! still_running; }
        wait_for "the run to end" ended
        status=0
        wait "$pid" || status=$?
        pid=
        expected=$((128 + $(kill -l "$signal")))
        [ $status -eq $expected ] || fail "SIG$signal while binding: exit $status, not $expected: $(head -n 3 "$work/binding.err")"
        after=$(($(grep -cF "$many/f" "$work/trace") - looked))
        [ $after -le 8 ] || fail "SIG$signal while binding: $after more files were looked at after it"
        sed 's/: not erased: the run was stopped first$//' "$work/binding.err" | sort |
            cmp -s - <(sort "$work/names") || fail "SIG$signal while binding: not each file reported as not erased: $(head -n 3 "$work/binding.err")"
        [ "$(find "$many" -type f | wc -l)" -eq 20000 ] || fail "SIG$signal while binding: a file was erased"
        echo "PASS: SIG$signal after $looked of 20,000 paths were looked at ended the binding ($after looked at after it); each file is named as not erased"
    done
    exit 0
fi

# --- every wake-up lost: strace fails each write the program makes (its engine wakes the waiting
# thread through a write to an event descriptor), and the run still ends, every file erased.
if [ "$part" = wakeup ]; then
    need_strace
    # AddressSanitizer checks memory through writes of its own, and stops when they fail.
    ! ldd "$erase" 2>/dev/null | grep -q libasan || skip "the sanitizer's own writes cannot be failed"
    lost=$work/lost
    mkdir "$lost"
    for i in $(seq 1 50); do printf 'file %s' "$i" > "$lost/f$i"; done
    status=0
    timeout -k 10 120 strace -f -qq -o /dev/null -e trace=write -e inject=write:error=EIO \
        "$erase" "$lost"/f* || status=$?
    [ $status -ne 124 ] || fail "with every wake-up lost, the run had not ended after 120 s"
    [ $status -eq 0 ] || fail "with every wake-up lost, it exited with $status"
    [ -z "$(ls -A "$lost")" ] || fail "with every wake-up lost, it left: $(ls -A "$lost" | head -n 3)"
    echo "PASS: with every write failed, the run ends and erases every file"
    exit 0
fi

# --- one failed folder sync: strace fails the first fsync (the erasure syncs a file's data with
# fdatasync, so the first fsync is a folder's) with EIO. Each file on that file system is named
# with the reason it is not counted, and the last line says once what failed, where, and how
# many files it left unconfirmed.
if [ "$part" = syncfail ]; then
    need_strace
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    synced=$work/synced
    mkdir "$synced"
    for i in $(seq 1 40); do printf 'file %s' "$i" > "$synced/f$i"; done
    status=0
    strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when=1 \
        "$erase" "$synced"/f* 2>"$work/syncfail.err" || status=$?
    [ $status -eq 1 ] || fail "after a failed folder sync it exited with $status: $(tail -n 2 "$work/syncfail.err")"
    told=$(grep -c "^$synced/f" "$work/syncfail.err" || true)
    [ "$told" -ge 1 ] || fail "no file was named after the failed folder sync: $(head -n 3 "$work/syncfail.err")"
    [ "$(grep -c '^tfe_erase: Writing to ' "$work/syncfail.err")" -eq 1 ] || fail "the failed sync is not named once: $(grep '^tfe_erase:' "$work/syncfail.err")"
    last=$(tail -n 1 "$work/syncfail.err")
    case $last in
    "tfe_erase: Writing to "*"failed during the run (a folder's sync: Input/output error)"*": $told files on it could not be confirmed erased"*) ;;
    *) fail "the last line does not name the failed sync and its $told files: $last" ;;
    esac
    [ -z "$(ls -A "$synced")" ] || fail "after a failed folder sync it left: $(ls -A "$synced" | head -n 3)"
    echo "PASS: one failed folder sync is named once, on the last line, with the $told files it leaves unconfirmed"
    exit 0
fi

# --- on a FUSE file system (bindfs), where time and size prove nothing: once the first file is
# erased, the listed folder is swapped for a link to a folder holding files of the same names,
# each given the time and size of the listed file it stands in for. Each is refused as a file
# that cannot be told to be the listed one, and none of them is touched.
if [ "$part" = fuse ]; then
    [ "$(id -u)" -eq 0 ] || skip "mounting bindfs needs root here"
    command -v bindfs >/dev/null || skip "bindfs is missing"
    [ -e /dev/fuse ] || skip "no /dev/fuse here"
    view=$work/view
    mkdir "$work/source" "$view"
    bindfs "$work/source" "$view" || skip "cannot mount bindfs here"
    trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null; umount "$view" || umount -l "$view"; rm -rf "$work"' EXIT
    listed=$view/listed other=$view/other
    mkdir "$listed" "$other" "$view/missing"
    printf 'first' > "$listed/f000"
    names=()
    for i in $(seq -w 1 99); do
        printf 'listed %s' "$i" > "$listed/f$i"
        printf 'other  %s' "$i" > "$other/f$i"
        touch -r "$listed/f$i" "$other/f$i"
        names+=("$listed/f$i")
    done
    mapfile -t held < <(missing "$view/missing")
    held_reports "$work/fuse.pipe"
    "$erase" "$listed/f000" "${held[@]}" "${names[@]}" 2>"$work/fuse.pipe" &
    pid=$!
    reader "$work/fuse.pipe"
    IFS= read -r first <&3 || fail "the run reported nothing"
    mv "$listed" "$listed.moved"
    ln -s "$other" "$listed"
    { printf '%s\n' "$first"; cat <&3; } > "$work/fuse.err"
    exec 3<&-
    status=0
    wait "$pid" || status=$?
    pid=
    [ $status -eq 1 ] || fail "the run exited with $status, not 1: $(head -n 3 "$work/fuse.err")"
    [ ! -e "$listed.moved/f000" ] || fail "the first file was not erased"
    for i in $(seq -w 1 99); do
        [ -f "$other/f$i" ] && [ "$(<"$other/f$i")" = "other  $i" ] ||
            fail "the file put in the path's place, f$i, was touched: $(grep -F "/f$i:" "$work/fuse.err")"
        [ -f "$listed.moved/f$i" ] && [ "$(<"$listed.moved/f$i")" = "listed $i" ] ||
            fail "the listed f$i was touched"
    done
    [ "$(grep -c ": Cannot tell whether this is the file that was listed. Nothing was changed.$" "$work/fuse.err")" -eq 99 ] ||
        fail "not every swapped path was refused as one that cannot be told: $(grep -v "^$view/missing" "$work/fuse.err" | head -n 3)"
    echo "PASS: on bindfs, 99 files given the listed files' time and size behind a swapped folder were refused and left whole"

    # Under a hard limit of 64 open files only 16 can be held: the rest are told of once, before
    # the run, with how many and why, and each is left whole.
    command -v prlimit >/dev/null || skip "prlimit (util-linux) is missing"
    few=$view/few
    mkdir "$few"
    for i in $(seq -w 1 100); do printf 'few %s' "$i" > "$few/f$i"; done
    sleep 2  # bindfs shows whole times: a file saved within the same second could not be judged
    status=0
    prlimit --nofile=64:64 "$erase" "$few"/f* 2>"$work/few.err" || status=$?
    [ $status -eq 1 ] || fail "the run under 64 open files exited with $status, not 1"
    notices=$(grep -c '^tfe_erase: [0-9]* listed files lie on disks (FUSE or network) where each file must be held open' "$work/few.err" || true)
    [ "$notices" -eq 1 ] || fail "the files that could not be held were told of $notices times: $(head -n 2 "$work/few.err")"
    told=$(sed -nE 's/^tfe_erase: ([0-9]+) listed files lie.*/\1/p' "$work/few.err")
    refused=$(grep -c ": Cannot tell whether this is the file that was listed. Nothing was changed.$" "$work/few.err" || true)
    [ "$told" -eq 84 ] && [ "$refused" -eq 84 ] ||
        fail "told of $told files that could not be held, and $refused refused, not 84 of each"
    left=0
    for i in $(seq -w 1 100); do
        [ ! -e "$few/f$i" ] || { [ "$(<"$few/f$i")" = "few $i" ] || fail "f$i was left changed"; left=$((left + 1)); }
    done
    [ $left -eq 84 ] || fail "$left files were left, not the 84 told"
    echo "PASS: under 64 open files, the 84 files that could not be held were told of once and left whole"
    exit 0
fi

# --- calls that are not valid: each is a usage error, and the files named like its words, in
# the folder it runs in, are left alone
calls=(
    ""                               # no file
    "--workers"                      # its value missing, as the last word
    "--in-flight"
    "--bogus"
    "-x"
    "--workers=4"
    "keep --bogus"                   # an unknown option after a file
    "--workers 0"
    "--workers -2"
    "--workers +2"
    "--workers 2x"
    "--workers 1025"
    "--workers 18446744073709551617"  # past 64 bits
    "--in-flight 0"
    "--in-flight 1048577"
    "--in-flight 17592186044416"     # 2^44 MiB: past 64 bits in bytes
    "--in-flight 1e3"
    "-0 keep"
)
n=0
for call in "${calls[@]}"; do
    read -ra words <<< "$call"
    n=$((n + 1))
    mkdir "$work/call$n"
    for word in "${words[@]}"; do printf 'decoy %s' "$word" > "$work/call$n/$word"; done
    status=0
    (cd "$work/call$n" && "$erase" "${words[@]}" < /dev/null 2>"$work/call.err") || status=$?
    [ $status -eq 2 ] || fail "'$call' exited with $status, not 2 (usage error): $(cat "$work/call.err")"
    head -n 1 "$work/call.err" | grep -q '^tfe_erase: ' || fail "'$call' did not say what is wrong: $(cat "$work/call.err")"
    grep -q '^usage: ' "$work/call.err" || fail "'$call' did not show the usage"
    for word in "${words[@]}"; do
        [ "$(<"$work/call$n/$word")" = "decoy $word" ] || fail "'$call' touched the file $word"
    done
done
echo "PASS: ${#calls[@]} calls that are not valid are usage errors and erase nothing"

# --- -- ends the options: the words after it are files, taken from the current folder; the
# largest numbers in range are taken
mkdir "$work/dashes"
for name in --workers - -x keep; do printf 'file' > "$work/dashes/$name"; done
status=0
(cd "$work/dashes" && "$erase" --workers 1024 --in-flight 1048576 -- --workers - -x 2>"$work/dashes.err") ||
    status=$?
[ $status -eq 0 ] || fail "-- with files named like options exited with $status: $(cat "$work/dashes.err")"
[ "$(ls -A "$work/dashes")" = keep ] || fail "-- left or took the wrong files: $(ls -A "$work/dashes")"
echo "PASS: after --, files named like options are erased, relative to the current folder"

# --- names reported as the window shows them: a missing file is reported under its name, its
# controls, bidirectional controls and bytes that are not UTF-8 escaped; a file whose name holds
# a terminal escape is erased under its real name
names=($'red\e[31mtext' $'line\nbreak' $'tab\there' $'caf\xe9' $'invoice\xe2\x80\xaefdp.exe'
       $'next\xc2\x85line' $'plain \xc3\xbc')
shown=('red\x1b[31mtext' 'line\nbreak' 'tab\there' 'caf\xe9' 'invoice<U+202E>fdp.exe'
       'next<U+0085>line' $'plain \xc3\xbc')
mkdir "$work/names"
real=$'erased\e]0;title\a'
printf 'file' > "$work/names/$real"
status=0
"$erase" "$work/names/$real" "${names[@]/#/$work/names/}" 2>"$work/names.err" || status=$?
[ $status -eq 1 ] || fail "the missing files did not make it exit 1: $status"
[ ! -e "$work/names/$real" ] || fail "the file whose name holds an escape was not erased"
! grep -q $'[\x01-\x09\x0b-\x1f\x7f]' "$work/names.err" || fail "a control character reached the terminal"
[ "$(wc -l < "$work/names.err")" -eq ${#names[@]} ] || fail "not one line a name: $(cat -v "$work/names.err")"
for i in "${!shown[@]}"; do
    grep -qF "$work/names/${shown[$i]}: The entry named no file" "$work/names.err" ||
        fail "'${shown[$i]}' is not reported so: $(cat -v "$work/names.err")"
done
echo "PASS: names are reported escaped, one line each, and erased as they are"

# --- the usage and the documents name the same options
options() { grep -o -- '^ *-[^ ,]*' | tr -d ' ' | sort -u; }
"$erase" --help > "$work/help" || fail "--help failed"
help_options=$(options < "$work/help")
# The documented options: the first cell of each row of the table under "### `tfe_erase`".
documented_options=$(awk '/^### `tfe_erase`/ { inside = 1; next } /^#/ { inside = 0 }
                          inside && /^\| `-/ { split($0, cell, "`"); print cell[2] }' \
                         "$documented" | options)
[ -n "$help_options" ] && [ "$help_options" = "$documented_options" ] ||
    fail "the usage names $(echo $help_options), docs/benchmarks.md $(echo $documented_options)"
echo "PASS: the usage and docs/benchmarks.md name the same options: $(echo $help_options)"

# --- no line form
printf 'KEEP' > "$work/kept"
status=0
printf '%s\n' "$work/kept" | "$erase" - 2>"$work/lines.err" || status=$?
[ $status -eq 2 ] || fail "'-' exited with $status, not 2 (usage error)"
grep -q -- "-print0 | tfe_erase -0" "$work/lines.err" || fail "'-' does not point to -0: $(cat "$work/lines.err")"
[ "$(cat "$work/kept")" = KEEP ] || fail "'-' touched a file"
echo "PASS: the line form is refused"

# --- a name holding a line break followed by what reads as an absolute path
newline=$'\n'
mkdir -p "$work/report${newline}$work"
odd="$work/report${newline}$work/keep"    # one file, in a folder whose name ends in a newline
printf 'TARGET' > "$odd"
printf 'KEEP-1' > "$work/report"         # what the first line would name
printf 'KEEP-2' > "$work/keep"           # what the second line would name
printf '%s\0' "$odd" | "$erase" -0 || fail "-0 did not erase the file"
[ ! -e "$odd" ] || fail "-0 left the file"
[ "$(cat "$work/report")" = KEEP-1 ] && [ "$(cat "$work/keep")" = KEEP-2 ] ||
    fail "-0 erased files the list did not name"
echo "PASS: -0 erases exactly the file whose name holds a line break"

# --- SIGTERM in the middle of a run
mkdir "$work/big"
stop_midway "$work/big" "" "$erase"

# --- every argument is bound before the first erasure: once the first file is erased and the
# run has reported on the missing paths after it, the listed folder is swapped for a link to a
# folder holding files of the same names, none of which the list named. The run cannot reach
# them before the test reads its reports.
listed=$work/listed other=$work/other
mkdir "$listed" "$other" "$work/missing"
printf 'first' > "$listed/f000"
names=()
for i in $(seq -w 1 299); do
    printf 'listed %s' "$i" > "$listed/f$i"
    printf 'other %s' "$i" > "$other/f$i"
    names+=("$listed/f$i")
done
mapfile -t held < <(missing "$work/missing")
held_reports "$work/swap.pipe"
"$erase" "$listed/f000" "${held[@]}" "${names[@]}" 2>"$work/swap.pipe" &
pid=$!
reader "$work/swap.pipe"
IFS= read -r first <&3 || fail "the run reported nothing"
mv "$listed" "$listed.moved"
ln -s "$other" "$listed"
{ printf '%s\n' "$first"; cat <&3; } > "$work/swap.err"
exec 3<&-
status=0
wait "$pid" || status=$?
pid=
[ $status -eq 1 ] || fail "the run exited with $status, not 1: $(head -n 3 "$work/swap.err")"
[ ! -e "$listed.moved/f000" ] || fail "the first file was not erased"
for i in $(seq -w 1 299); do
    [ "$(<"$other/f$i")" = "other $i" ] || fail "the file put in the path's place, f$i, was touched"
    [ "$(<"$listed.moved/f$i")" = "listed $i" ] || fail "the listed f$i was touched"
done
[ "$(grep -c "Not the file that was listed" "$work/swap.err")" -eq 299 ] ||
    fail "not every swapped path was refused as another file: $(grep -v "^$work/missing" "$work/swap.err" | head -n 3)"
[ "$(grep -c "^$work/missing/missing[0-9]*: The entry named no file" "$work/swap.err")" -eq 2000 ] ||
    fail "not every missing path was reported as such"
echo "PASS: 300 paths bound before the first erasure; the files swapped in were not touched"
