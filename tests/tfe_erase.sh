#!/usr/bin/env bash
# The command-line eraser: it takes no list of lines (a line cannot carry a name holding a line
# break) and -0 carries any name; it binds every path before it erases a file; a stop signal
# lets the file in work finish, leaves the rest as they were and names them.
#
# Usage: tfe_erase.sh TFE_ERASE
set -euo pipefail
erase=$(realpath "$1")
work=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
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

# --- SIGTERM in the middle of a run: one file at a time, so most are not yet started
big=$work/big
mkdir "$big"
for i in 0 1 2 3 4 5; do head -c $((64 << 20)) /dev/urandom > "$big/f$i"; done
(cd "$big" && sha256sum f? > "$work/big.sums")
"$erase" --workers 1 "$big"/f? 2>"$work/stop.err" &
pid=$!
still_running() { kill -0 "$pid" 2>/dev/null; }
first_gone_or_ended() { [ ! -e "$big/f0" ] || ! still_running; }
wait_for "the first file to go" first_gone_or_ended
kill -TERM "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
pid=
[ $status -eq 143 ] || fail "stopped by SIGTERM, it exited with $status, not 143: $(cat "$work/stop.err")"
not_started=0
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
[ "$(wc -l < "$work/stop.err")" -eq $not_started ] || fail "more was reported: $(cat "$work/stop.err")"
[ -z "$(ls -A "$big" | grep -v '^f[0-5]$')" ] || fail "a file was left under another name: $(ls -A "$big")"
echo "PASS: SIGTERM finished the file in work and left $not_started files untouched, each named"
rm -rf "$big"

# --- every argument is bound before the first erasure: once the first file is open, the
# folder is swapped for a link to a folder holding files of the same names, none of which the
# list named.
listed=$work/listed other=$work/other
mkdir "$listed" "$other"
head -c $((64 << 20)) /dev/zero > "$listed/f000"
names=()
for i in $(seq -w 1 299); do
    printf 'listed %s' "$i" > "$listed/f$i"
    printf 'other %s' "$i" > "$other/f$i"
    names+=("$listed/f$i")
done
# Alone within its bytes in flight, the large first file holds back the others while it is open.
"$erase" --in-flight 64 "$listed/f000" "${names[@]}" 2>"$work/swap.err" &
pid=$!
first_open_or_ended() {
    ! still_running || ls -l "/proc/$pid/fd" 2>/dev/null | grep -q -- "/f000\$"
}
wait_for "the first file to be opened" first_open_or_ended
still_running || fail "the run ended before the folder could be swapped"
mv "$listed" "$listed.moved"
ln -s "$other" "$listed"
status=0
wait "$pid" || status=$?
pid=
[ $status -eq 1 ] || fail "the run exited with $status, not 1: $(head -n 3 "$work/swap.err")"
[ ! -e "$listed.moved/f000" ] || fail "the first file was not erased"
for i in $(seq -w 1 299); do
    [ "$(cat "$other/f$i")" = "other $i" ] || fail "the file put in the path's place, f$i, was touched"
    [ "$(cat "$listed.moved/f$i")" = "listed $i" ] || fail "the listed f$i was touched"
done
[ "$(grep -c "Not the file that was listed" "$work/swap.err")" -eq 299 ] ||
    fail "not every swapped path was refused as another file: $(head -n 3 "$work/swap.err")"
echo "PASS: 300 paths bound before the first erasure; the files swapped in were not touched"
