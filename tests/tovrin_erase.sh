#!/usr/bin/env bash
# tovrin-erase as a person and a script meet it: usage errors that touch nothing, -r over a
# tree with links to files outside it, read-only files and nested folders, refused operands,
# the JSON report read by a real parser, -f, -v, -q, --dry-run leaving every byte and name.
#
# Usage: tovrin_erase.sh TOVRIN_ERASE SENTENCES [PART]
#   no PART   the command line, its folders, its reports
#   terminal  the progress line and -i on a pseudo-terminal (python3's pty); exits 77 without
#             python3
#   manual    every sentence a person can be shown is in the manual page, and every option of
#             --help; SENTENCES is the program that prints the outcome table's sentences
#   btrfs     --dry-run's verdicts on a copy-on-write file system, and the run's, on a btrfs
#             image through a loop device; exits 77 (skipped) when not root or where btrfs
#             cannot be made or mounted
set -euo pipefail
erase=$(realpath "$1")
sentences=$(realpath "$2")
part=${3:-main}
manual=$(dirname "$(realpath "$0")")/../packaging/tovrin-erase.1
work=$(mktemp -d)
mounts=()   # mounted by the test, the last first to go
cleanup() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null || true
    done
    [ -z "${in_home:-}" ] || rm -rf "$in_home"
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
cd "$work"
command -v python3 >/dev/null || skip "python3 is missing (it reads the JSON and drives the terminal)"

# state FOLDER: every name below it, with its kind, mode and content's digest: what a run that
# must change nothing must leave as it was.
state() {
    (cd "$1" && find . -printf '%p %y %m %l\n' | LC_ALL=C sort &&
        find . -type f -exec sha256sum {} + | LC_ALL=C sort)
}

# tree FOLDER OUTSIDE: nested folders with files, a read-only file, a name that is not UTF-8
# and one with a line break, symbolic links to a file and a folder outside it, and one whose
# target is missing.
tree() {
    local t=$1 out=$2
    mkdir -p "$t/a/b/c" "$t/empty/inner" "$t/keep" "$out/folder"
    printf 'outside' > "$out/target"
    printf 'in folder' > "$out/folder/f"
    for i in 1 2 3; do head -c $((i * 5000)) /dev/urandom > "$t/a/f$i"; done
    printf 'deep' > "$t/a/b/c/deep"
    printf 'latin' > "$t/a/b/$(printf 'caf\xe9')"
    printf 'break' > "$t/a/b/$(printf 'line\nbreak')"
    : > "$t/a/empty-file"
    printf 'read-only' > "$t/keep/ro"
    chmod 0444 "$t/keep/ro"
    ln -s "$out/target" "$t/a/to-file"
    ln -s "$out/folder" "$t/a/b/to-folder"
    ln -s "$out/nowhere" "$t/keep/dangling"
}

if [ "$part" = manual ]; then
    # The sentences with {why}, {hidden}, {fs} and {where} as wildcards, and the page's text without its
    # escapes and line breaks.
    "$sentences" > "$work/sentences"
    "$erase" --help > "$work/help"
    python3 - "$manual" "$work/sentences" "$work/help" <<'EOF'
import re, sys
page = open(sys.argv[1], encoding="utf-8").read()
text = page
for escape, plain in ((r"\(lq", "\u201c"), (r"\(rq", "\u201d"), (r"\(aq", "'"), (r"\-", "-"),
                      (r"\e", "\\"), (r"\&", "")):
    text = text.replace(escape, plain)
text = re.sub(r"\\f[BIRP]", "", text)
text = re.sub(r"^\.\S+ ?", "", text, flags=re.M)  # requests: .TP, .B, .br ...
text = " ".join(text.split())
missing = []
count = 0
for line in open(sys.argv[2], encoding="utf-8"):
    ident, sentence = line.rstrip("\n").split("\t", 1)
    count += 1
    parts = re.split(r"\{why\}|\{hidden\}|\{fs\}|\{where\}", " ".join(sentence.split()))
    pattern = ".+?".join(re.escape(p) for p in parts)
    if not re.search(pattern, text):
        missing.append(sentence)
    if not re.search(r"\b" + re.escape(ident) + r"\b", text):
        missing.append("identifier " + ident)
if missing:
    print("FAIL: the manual page lacks:\n  " + "\n  ".join(missing))
    sys.exit(1)
options = set(re.findall(r"(?<![\w-])(--?[A-Za-z0-9][\w-]*)", open(sys.argv[3]).read()))
absent = sorted(o for o in options if o not in text)
if absent:
    print("FAIL: options in --help but not in the manual page: " + " ".join(absent))
    sys.exit(1)
print(f"PASS: the manual page has all {count} sentences of the outcome table a person can be "
      f"shown, each identifier, and the {len(options)} options of --help")
EOF
    exit $?
fi

if [ "$part" = terminal ]; then
    # drive ARGS...: runs the command with all three standard streams on a pseudo-terminal and
    # answers each question with the next line of $answers; prints what the terminal showed.
    drive() {
        python3 - "$erase" "$@" <<'EOF'
import os, pty, sys
answers = [a.encode() + b"\n" for a in os.environ.get("answers", "").split()]
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
seen = b""
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    while answers and seen.count(b"? ") > seen.count(b"\n" + b"ANSWERED"):
        os.write(fd, answers.pop(0))
        seen += b"\nANSWERED"
status = os.waitpid(pid, 0)[1]
sys.stdout.buffer.write(seen)
sys.exit(os.waitstatus_to_exitcode(status))
EOF
    }
    mkdir many
    for i in $(seq 1 300); do printf 'file %s' "$i" > "many/f$i"; done
    status=0
    answers= drive --workers 1 many/f* > shown || status=$?
    [ $status -eq 0 ] || fail "on a terminal, the run exited with $status: $(tail -c 300 shown | cat -v)"
    [ -z "$(ls -A many)" ] || fail "files were left: $(ls many | head -n 3)"
    # The line is drawn at the start, kept up to date over itself, and erased at the end; what
    # stays is the closing line.
    grep -aq $'\r0 of 300 files, 0 B of ' shown || fail "no progress line: $(head -c 300 shown | cat -v)"
    last=$(tr '\r' '\n' < shown | grep -a . | tail -n 1 | tr -d '\n')
    [[ $last == $'\e[KErased 300 of 300 files ('*' KiB).' ]] ||
        fail "the progress line was not erased before the closing line: $(printf '%s' "$last" | cat -v)"
    grep -aq "Erased 300 of 300" shown || fail "no closing line"
    echo "PASS: on a terminal, the progress line is drawn, kept up to date and erased at the end"

    # In a pipe, none of it.
    for i in $(seq 1 300); do printf 'file %s' "$i" > "many/f$i"; done
    "$erase" --workers 1 many/f* 2> piped.err > piped.out || fail "the piped run failed"
    [ ! -s piped.err ] || fail "a pipe got the progress line: $(head -c 200 piped.err | cat -v)"
    ! grep -q $'\r' piped.out || fail "the standard output got a carriage return"
    echo "PASS: with the standard error in a file, no progress line"

    # -i asks for each file, on the terminal, before the first is touched; -I once.
    printf 'one' > q1
    printf 'two' > q2
    status=0
    answers="n y" drive -i q1 q2 > asked || status=$?
    [ $status -eq 0 ] || fail "-i exited with $status: $(cat -v asked)"
    grep -aq "tovrin-erase: erase 'q1'? " asked && grep -aq "tovrin-erase: erase 'q2'? " asked ||
        fail "-i did not ask for each file: $(cat -v asked)"
    [ "$(cat q1)" = one ] && [ ! -e q2 ] || fail "-i did not follow the answers (n, y)"
    mkdir -p once/sub && printf 'x' > once/sub/f
    answers="n" drive -rI once > asked || fail "-I with 'n' failed"
    grep -aq "erase 1 file and remove 2 folders? " asked || fail "-I did not ask once: $(cat -v asked)"
    [ -e once/sub/f ] || fail "-I erased though told no"
    answers="y" drive -rI once > asked || fail "-I with 'y' failed"
    [ ! -e once ] || fail "-I with 'y' left the tree"
    echo "PASS: -i asks for each file and -I once, on the terminal, and follow the answers"
    exit 0
fi

if [ "$part" = btrfs ]; then
    [ "$(id -u)" -eq 0 ] || skip "mounting a btrfs image needs root"
    command -v mkfs.btrfs >/dev/null || skip "mkfs.btrfs (btrfs-progs) is missing"
    truncate -s 256M image
    mkfs.btrfs -q -f image >/dev/null 2>&1 || skip "mkfs.btrfs failed"
    mkdir disk
    mount -o loop image disk 2>/dev/null || skip "cannot mount a btrfs image through a loop device here"
    mounts+=("$work/disk")
    mkdir disk/t
    head -c 65536 /dev/urandom > disk/t/cow
    head -c 65536 /dev/urandom > disk/t/ro
    chmod 0444 disk/t/ro
    sync
    before=$(state disk/t)
    status=0
    "$erase" --dry-run --json disk/t/cow disk/t/ro > dry.json 2> dry.err || status=$?
    [ "$(state disk/t)" = "$before" ] || fail "--dry-run changed something"
    python3 - dry.json $status <<'EOF' || exit 1
import json, sys
objects = [json.loads(line) for line in open(sys.argv[1])]
files = {o["path"].rsplit("/", 1)[1]: o for o in objects if o["type"] == "file"}
totals = objects[-1]
assert totals["type"] == "totals" and totals["dry_run"], totals
assert files["cow"]["outcome"] == "not_overwritten_in_place", files["cow"]
assert files["ro"]["outcome"] == "read_only", files["ro"]
assert totals["exit_status"] == int(sys.argv[2]) == 1, (totals, sys.argv[2])
print("PASS: --dry-run on btrfs predicts the copy-on-write and read-only verdicts, exit status 1, "
      "and changes nothing")
EOF
    # The run itself agrees: every name gone, the erasure not proven, exit status 3.
    status=0
    "$erase" --json disk/t/cow > run.json 2> run.err || status=$?
    [ $status -eq 3 ] || fail "on btrfs the run exited with $status, not 3: $(cat run.err)"
    grep -q '"outcome":"not_overwritten_in_place"' run.json || fail "the run's outcome: $(cat run.json)"
    [ ! -e disk/t/cow ] || fail "the name is still there"
    grep -qF "tovrin-erase: 'disk/t/cow': Deleted, but this file system writes changes to new blocks" run.err ||
        fail "not told: $(cat run.err)"
    echo "PASS: on btrfs the run deletes the name, tells why the erasure is not proven and exits 3"

    # --one-file-system: a folder mounted inside the tree is not entered, and is told.
    mkdir -p ofs/inner disk/other
    printf 'own' > ofs/own
    printf 'mounted' > disk/other/kept
    mount --bind disk/other ofs/inner || skip "cannot bind-mount here"
    mounts+=("$work/ofs/inner")
    status=0
    "$erase" -r --one-file-system ofs > ofs.out 2> ofs.err || status=$?
    [ $status -eq 1 ] || fail "--one-file-system exited with $status, not 1: $(cat ofs.err)"
    [ ! -e ofs/own ] || fail "--one-file-system left the file on its own file system"
    [ "$(cat disk/other/kept)" = mounted ] || fail "--one-file-system entered the mounted folder"
    grep -qxF "tovrin-erase: 'ofs/inner': On another file system: not entered, left in place." ofs.err ||
        fail "the mounted folder was not told: $(cat ofs.err)"
    echo "PASS: -r --one-file-system erases what is on its file system and leaves a folder mounted inside"
    exit 0
fi

# --- --help and --version: the standard output, status 0
"$erase" --help > help.out 2> help.err || fail "--help failed"
grep -q '^Usage: tovrin-erase ' help.out && [ ! -s help.err ] || fail "--help: $(cat help.out help.err)"
"$erase" --version > version.out || fail "--version failed"
grep -q '^tovrin-erase (Tovrin File Eraser) [0-9]' version.out || fail "--version: $(cat version.out)"
echo "PASS: --help and --version"

# --- usage errors and refused operands: status 2, a line that says why, nothing touched. Each
# call runs in a folder of its own holding decoys named like each of its words, and `decoy`.
# A folder of the test's own in the home folder (ctest gives each test a home of its own).
in_home=$(mktemp -d "$HOME/tovrin-erase-test.XXXXXX")
printf 'home' > "$in_home/kept"
home_again="$in_home/../../$(basename "$HOME")"   # the home folder, by another path
calls=(
    "" "--bogus" "-x" "-rx decoy" "--workers 0 decoy" "--workers=1025 decoy" "--in-flight"
    "--interactive=sometimes decoy" "--json=yes decoy" "-0 decoy" "--files0-from=a -0 decoy"
    "-i decoy" "-I -r decoy"
    "-r decoy /" "-r decoy //" "-r decoy $HOME" "-r decoy $HOME/" "-r decoy $home_again"
    "-r decoy ." "-r decoy .." "-r decoy sub/.." "-r decoy ./" "-rf decoy /"
)
n=0
for call in "${calls[@]}"; do
    read -ra words <<< "$call"
    n=$((n + 1))
    mkdir "call$n" "call$n/sub"
    printf 'decoy' > "call$n/decoy"
    status=0
    (cd "call$n" && "$erase" "${words[@]}" < /dev/null > ../call.out 2> ../call.err) || status=$?
    [ $status -eq 2 ] || fail "'$call' exited with $status, not 2: $(cat call.err)"
    head -n 1 call.err | grep -q '^tovrin-erase: ' || fail "'$call' did not say why: $(cat call.err)"
    [ "$(cat "call$n/decoy")" = decoy ] && [ -d "call$n/sub" ] || fail "'$call' touched a file"
done
[ "$(cat "$in_home/kept")" = home ] || fail "a file in the home folder was touched"
rm -r "$in_home"
in_home=
echo "PASS: ${#calls[@]} calls, refused roots, home folders and dot folders among them, exit 2 and touch nothing"

# --- -r over a tree: every file erased or told, the links lose their names only, their targets
# stay whole, the emptied folders go, the read-only file and its folder stay. The JSON report
# parses, one object per file, link and folder, then the totals, which agree with the status.
tree t out
before_out=$(state out)
status=0
"$erase" -r --json t > tree.json 2> tree.err || status=$?
[ "$(state out)" = "$before_out" ] || fail "something outside the tree changed"
python3 - tree.json "$status" <<'EOF' || exit 1
import base64, json, os, sys
objects = [json.loads(line) for line in open(sys.argv[1])]
status = int(sys.argv[2])
totals = objects[-1]
assert totals["type"] == "totals", totals
assert totals["exit_status"] == status == 1, (totals, status)
files = [o for o in objects if o["type"] == "file"]
names = sorted(os.fsencode(o["path"]) for o in files)
expected = sorted([b"t/a/f1", b"t/a/f2", b"t/a/f3", b"t/a/b/c/deep", b"t/a/b/caf\xe9",
                   b"t/a/b/line\nbreak", b"t/a/empty-file", b"t/keep/ro"])
assert names == expected, names
for o in files:
    assert base64.b64decode(o["path_base64"]) == os.fsencode(o["path"]), o
    erased = o["path"] != "t/keep/ro"
    assert o["counts"] == erased and o["name_removed"] == erased, o
    assert o["outcome"] == ("done" if erased else "read_only"), o
    assert os.path.lexists(os.fsencode(o["path"])) != erased, o
shown = {o["path"]: o["shown"] for o in files}
assert shown["t/a/b/line\nbreak"] == "t/a/b/line\\nbreak", shown
assert shown[os.fsdecode(b"t/a/b/caf\xe9")] == "t/a/b/caf\\xe9", shown
links = {o["path"]: o["outcome"] for o in objects if o["type"] == "link"}
assert links == {"t/a/to-file": "link_removed", "t/a/b/to-folder": "link_removed",
                 "t/keep/dangling": "link_removed"}, links
folders = {o["path"]: o["outcome"] for o in objects if o["type"] == "folder"}
assert folders == {p: "folder_removed" for p in
                   ("t/a/b/c", "t/a/b", "t/a", "t/empty/inner", "t/empty")}, folders
assert (totals["files"], totals["erased"], totals["left"]) == (8, 7, 1), totals
print("PASS: -r --json: one object per file, link and folder, paths exact to the byte, totals "
      "agree with exit status 1")
EOF
[ "$(find t | LC_ALL=C sort | tr '\n' ' ')" = "t t/keep t/keep/ro " ] || fail "the tree left: $(find t)"
grep -qxF "tovrin-erase: 't/keep/ro': Read-only: nobody may write it. Nothing was changed." tree.err ||
    fail "the read-only file was not told so: $(cat tree.err)"
echo "PASS: -r erased the tree, left the read-only file and its folders, and the links' targets whole"

# --- what a person reads: -v a line per file, the default a closing line, -q only what was
# not erased; names escaped; a folder without -r is told and left
mkdir plain && printf 'a' > plain/a && printf 'b' > "plain/$(printf 'red\e[31m')"
"$erase" -v plain/a "plain/$(printf 'red\e[31m')" > verbose.out 2> verbose.err ||
    fail "-v failed: $(cat verbose.err)"
[ "$(cat verbose.out)" = "erased 'plain/a'
erased 'plain/red\x1b[31m'
Erased 2 of 2 files (2 B)." ] || fail "-v wrote: $(cat -v verbose.out)"
printf 'a' > plain/a
status=0
"$erase" -q plain/a plain/missing plain > quiet.out 2> quiet.err || status=$?
[ $status -eq 1 ] && [ ! -s quiet.out ] || fail "-q: status $status, wrote $(cat quiet.out)"
[ "$(cat quiet.err)" = "tovrin-erase: 'plain/missing': The entry named no file when it was listed, and names none now: nothing was erased.
tovrin-erase: 'plain': A folder, device, FIFO or socket: nothing was written." ] ||
    fail "-q told: $(cat quiet.err)"
[ -d plain ] || fail "a folder without -r was removed"
echo "PASS: -v, the closing line, -q, escaped names, a folder without -r left"

# --- -f: nothing said of a missing file, status 0; a read-only file still refused
printf 'x' > forced && printf 'r' > forced-ro && chmod 0444 forced-ro
"$erase" -f forced missing-one > f.out 2> f.err || fail "-f with a missing file failed: $(cat f.err)"
[ ! -s f.err ] && [ ! -e forced ] || fail "-f: $(cat f.err)"
status=0
"$erase" -f forced-ro 2> f.err || status=$?
[ $status -eq 1 ] && [ "$(cat forced-ro)" = r ] || fail "-f erased a read-only file, or exited $status"
echo "PASS: -f is silent on missing files and still refuses a read-only one"

# --- lists: -0 and --files0-from, any byte of a name
mkdir listed
printf 'n' > "listed/$(printf 'new\nline')" && printf 'm' > listed/plain
printf 'listed/new\nline\0listed/plain\0' > list0
"$erase" -v --files0-from=list0 > list.out || fail "--files0-from failed"
[ -z "$(ls -A listed)" ] || fail "--files0-from left files"
[ "$(head -n 2 list.out)" = "erased 'listed/new\nline'
erased 'listed/plain'" ] || fail "the listed names were not told as given: $(cat list.out)"
printf 'n' > "listed/$(printf 'new\nline')"
printf 'listed/new\nline\0' | "$erase" -0 -q || fail "-0 failed"
[ -z "$(ls -A listed)" ] || fail "-0 left files"
echo "PASS: -0 and --files0-from carry names with line breaks"

# --- --dry-run: every byte and name as it was, the verdicts as the run would give them
tree dry dry-out
ln dry/a/f1 dry-out/other-name
before=$(state dry)
status=0
"$erase" -r --dry-run --json dry > dry.json 2> dry.err || status=$?
[ "$(state dry)" = "$before" ] || fail "--dry-run changed the tree"
python3 - dry.json "$status" <<'EOF' || exit 1
import json, sys
objects = [json.loads(line) for line in open(sys.argv[1])]
totals = objects[-1]
assert totals["dry_run"] and totals["exit_status"] == int(sys.argv[2]) == 1, totals
verdicts = {o["path"]: o["outcome"] for o in objects if o["type"] == "file"}
assert verdicts.pop("dry/keep/ro") == "read_only", verdicts
assert all(v in ("done", "not_overwritten_in_place") for v in verdicts.values()), verdicts
names = {o["path"]: o["other_names"] for o in objects if o["type"] == "file"}
assert names.pop("dry/a/f1") == 1 and not any(names.values()), names
EOF
grep -qxF "tovrin-erase: 'dry/a/f1': dry run: It has 1 other name, which would be left as empty files: its content is theirs too." dry.err ||
    fail "the dry run did not tell of the file's other name: $(cat dry.err)"
status=0
"$erase" -r dry > run.out 2> run.err || status=$?
[ $status -eq 1 ] || fail "the run after the dry run exited with $status"
echo "PASS: --dry-run changed nothing and predicted the read-only verdict and the exit status"

# --- a stop: SIGTERM while the report waits to be read. 2,000 missing paths after the first
# file fill the pipe of the JSON report, so the run is held there however late the signal
# comes. The files in work are finished, the rest left whole and reported as not started; the
# totals say 143, as the exit status does.
mkdir stop
for i in 0 1 2 3 4 5; do head -c $((4 << 20)) /dev/urandom > "stop/f$i"; done
(cd stop && sha256sum f? > ../stop.sums)
mapfile -t held < <(seq -f "stop/missing%g" 1 2000)
mkfifo stop.pipe
"$erase" --json --workers 1 stop/f0 "${held[@]}" stop/f[1-5] > stop.pipe 2> stop.err &
pid=$!
exec 3< stop.pipe
IFS= read -r first <&3 || fail "the stopped run reported nothing"
kill -TERM "$pid"
{ printf '%s\n' "$first"; cat <&3; } > stop.json
exec 3<&-
status=0
wait "$pid" || status=$?
[ $status -eq 143 ] || fail "stopped by SIGTERM, it exited with $status: $(head -n 3 stop.err)"
python3 - stop.json stop.sums <<'EOF2' || exit 1
import hashlib, json, sys
objects = [json.loads(line) for line in open(sys.argv[1])]
totals = objects[-1]
assert totals["type"] == "totals" and totals["exit_status"] == 143, totals
files = {o["path"]: o for o in objects if o["type"] == "file" and "missing" not in o["path"]}
left = 0
for line in open(sys.argv[2]):
    digest, name = line.split()
    o = files["stop/" + name]
    if o["outcome"] == "not_started":
        with open("stop/" + name, "rb") as f:
            assert hashlib.sha256(f.read()).hexdigest() == digest, name + " was changed"
        left += 1
    else:
        assert o["outcome"] == "done", o
assert left > 0, "every file was erased before the stop"
print(f"PASS: SIGTERM finished the file in work, left {left} files whole as not started; the "
      "totals say 143 as the exit status does")
EOF2

# --- a file another program has open: the dry run predicts it, and the run agrees
printf 'held open' > held
exec 4< held
status=0
"$erase" --dry-run --json held > held.json 2>/dev/null || status=$?
[ $status -eq 1 ] && grep -q '"outcome":"in_use"' held.json || fail "the dry run of a file held open: $status, $(cat held.json)"
status=0
"$erase" held 2> held.err > /dev/null || status=$?
exec 4<&-
[ $status -eq 1 ] && [ "$(cat held)" = "held open" ] || fail "a file held open was erased, or the run exited $status"
grep -qxF "tovrin-erase: 'held': Open in another program. Nothing was changed." held.err || fail "told: $(cat held.err)"
echo "PASS: a file open in another program: the dry run predicts what the run tells"

# --- a reader that goes away stops nothing: with -v piped to head, every file is still erased
mkdir piped
for i in $(seq 1 300); do printf 'x%s' "$i" > "piped/f$i"; done
"$erase" -v --workers 1 piped/f* | head -n 1 > /dev/null
status=${PIPESTATUS[0]}
[ $status -eq 0 ] && [ -z "$(ls -A piped)" ] || fail "with its reader gone, it exited $status and left $(ls piped | wc -l) files"
echo "PASS: a reader that goes away (| head) stops nothing"
