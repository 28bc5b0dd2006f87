#!/usr/bin/env bash
# The command-line eraser's list on standard input: a line cannot carry a name that holds a
# line break, so such a name must neither be erased nor make two other files go; -0 carries it.
#
# Usage: tfe_erase.sh TFE_ERASE
set -euo pipefail
erase=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$work"

newline=$'\n'
odd="$work/report${newline}y"            # one file whose name holds a line break
printf 'TARGET' > "$odd"
printf 'KEEP-1' > "$work/report"         # what the first line names
printf 'KEEP-2' > "$work/y"              # what the second line names, as a relative path
intact() { [ "$(cat "$work/report")" = KEEP-1 ] && [ "$(cat "$work/y")" = KEEP-2 ]; }

status=0
printf '%s\n' "$odd" | "$erase" - 2>"$work/lines.err" || status=$?
[ $status -eq 1 ] || fail "the line form exited with $status"
intact || fail "the line form erased files the list did not name"
[ "$(cat "$odd")" = TARGET ] || fail "the line form erased a name it could not carry"
grep -q -- "-0" "$work/lines.err" || fail "the refusal does not point to -0: $(cat "$work/lines.err")"

status=0
printf 'y\n' | "$erase" - 2>/dev/null || status=$?
[ $status -eq 1 ] && intact || fail "the line form took a relative path"

printf '%s\0' "$odd" | "$erase" -0 || fail "-0 did not erase the file"
[ ! -e "$odd" ] || fail "-0 left the file"
intact || fail "-0 erased files the list did not name"
echo "PASS: names with line breaks"
