#!/usr/bin/env bash
# Times the program's erasure beside shred, rm and dd on freshly written, synced copies of the
# same files, and prints each figure with the goal it is held to and whether the goal is met.
# Each mode is one row of docs/benchmarks.md. Needs a built tree (build/).
#
# Usage: bench/erase_compare.sh [MODE]... [FOLDER on the disk to measure]
#   --small      2,000 files of 4 KiB: tfe_erase, shred, rm -f, and the window's run over them
#   --workers    the same 2,000 files erased by tfe_erase --workers 1, 8, 24, 64, 96 and 128
#   --large      one file of 1 GiB: tfe_erase, dd then rm, shred
#   --eight      eight files of 128 MiB: tfe_erase with all eight at once, and one by one
#   --in-flight  the same eight files under tfe_erase --in-flight 16, 64, 256 and 1024
#   --many       100,000 files of 1 KiB: tfe_erase -0 (time, peak memory), the window's run
#   --folders    100,000 files of 1 KiB in 100 folders: tfe_erase beside rm -rf then sync, in
#                interleaved rounds (FOLDER_ROUNDS, 2 by default); TFE_ERASE_BEFORE names another
#                build of tfe_erase to time in the same rounds
#   --stall      the window's run over one 1 GiB file and 1,000 small ones: its longest stall
#   --filelist   100,000 entries added to the list through Add File(s), and 100,000 more
#   --all        --small --workers --large --eight --many --stall, in that order (the default)
#   --fuse       a USB disk's folder: 3,000 files of 4 KiB on ntfs-3g, exfat-fuse and fuse2fs images
#                under the soft limit of 1,024 open files, beside rm -rf then sync (root;
#                bench/fuse_compare.sh, FUSE_COUNT changes the count)
#   --table      every row: --all, --in-flight, --folders, --filelist, --cli and --fuse; the figures as they go on the
#                standard error, and at the end one Markdown table on the standard output: the
#                commit, the load before each row, each figure, its goal, and whether it is met
#   --cli        the installed command, tovrin-erase: 2,000 files of 4 KiB beside shred, rm -f
#                (and srm, wipe where installed); 100,000 files in 100 folders with -r beside
#                rm -rf then sync; 1 GiB beside dd then rm; its progress line on a terminal and off
# FOLDER defaults to a folder under build/. SMALL_COUNT, LARGE_MIB, MANY_COUNT and TREE_COUNT
# change the sizes; MANY_COUNT=0 leaves --many out.
#
# A tool that fails (tfe_erase exits 1 when a file was not erased) does not end the run: its
# figure is marked as not counting, the other modes go on, and the script exits 1 at its end.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
erase="$root/build/bench/tfe_erase"
stall="$root/build/bench/bench_uistall"
filelist="$root/build/bench/bench_filelist"
small_count=${SMALL_COUNT:-2000}
large_mib=${LARGE_MIB:-1024}
many_count=${MANY_COUNT:-100000}

usage() { sed -n '/^# Usage:/,/MANY_COUNT=0 leaves/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
modes=() folder="" table=""
for word in "$@"; do
    case $word in
        --small | --workers | --large | --eight | --in-flight | --many | --folders | --stall | --filelist | --cli | --fuse)
            modes+=("${word#--}") ;;
        --all) modes+=(small workers large eight many stall) ;;
        --table) table=1 modes+=(small workers large eight in-flight many folders stall filelist cli fuse) ;;
        -h | --help) usage; exit 0 ;;
        -*) echo >&2 "erase_compare.sh: unknown mode '$word'"; usage >&2; exit 2 ;;
        *)
            [ -z "$folder" ] || { echo >&2 "erase_compare.sh: one FOLDER only"; exit 2; }
            folder=$word
            ;;
    esac
done
[ ${#modes[@]} -gt 0 ] || modes=(small workers large eight many stall)
for tool in "$erase" "$stall" "$filelist"; do
    [ -x "$tool" ] || { echo >&2 "erase_compare.sh: $tool is missing: build first"; exit 2; }
done

# With --table, the figures go to the standard error as they come, and the table alone to the
# standard output.
[ -z "$table" ] || exec 3>&1 1>&2
work=${folder:-$root/build/bench-work}
mkdir -p "$work"
work=$(mktemp -d "$work/run-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "# $(date -u '+%F %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)," \
    "$(findmnt -no FSTYPE -T "$work") under $work"

# Set when a tool failed: its figure does not count, and the script fails at its end.
status=0
now() { date +%s.%N; }
elapsed() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }

# make_files FOLDER COUNT SIZE: COUNT files of SIZE bytes of random data, synced.
make_files() {
    rm -rf "$1" && mkdir -p "$1"
    head -c $(($2 * $3)) /dev/urandom | (cd "$1" && split -b "$3" -a 6 -d - f)
    sync
}
make_small() { make_files "$work/small" "$small_count" 4096; }
make_large() {
    head -c $((large_mib << 20)) /dev/urandom >"$work/large"
    sync
}
make_eight() { make_files "$work/eight" 8 $((128 << 20)); }

# failed NAME STATUS: says that NAME failed and that its figure does not count.
failed() {
    printf '  ! %s exited with status %s: not every file was erased; its figure does not count\n' \
        "$1" "$2"
    status=1
}
# time_cmd NAME COMMAND...: runs the command, prints and remembers its time.
declare -A took
time_cmd() {
    local name=$1 start code=0
    shift
    start=$(now)
    "$@" || code=$?
    took[$name]=$(elapsed "$start")
    printf '  %-44s %8.3f s\n' "$name" "${took[$name]}"
    table_figure "$name" "${took[$name]} s"
    [ "$code" -eq 0 ] || failed "$name" "$code"
}
ratio() { awk -v a="${took[$1]}" -v b="${took[$2]}" 'BEGIN { printf "%.2f", a / b }'; }
# verdict VALUE LIMIT [under]: "met" when VALUE is at most LIMIT (with "under", below it).
verdict() {
    awk -v a="$1" -v b="$2" -v under="${3:-}" 'BEGIN {
        if (a == "") print "no figure"; else print (under ? a < b : a <= b) ? "met" : "not met" }'
}
# goal LABEL VALUE LIMIT [UNIT]: one line with the figure, its goal (at most LIMIT), and whether
# it is met; under LABEL VALUE LIMIT UNIT: the same for a goal of less than LIMIT.
goal() {
    printf '  %-32s %s%s (goal: at most %s%s): %s\n' "$1" "$2" "${4:-}" "$3" "${4:-}" "$(verdict "$2" "$3")"
    table_goal "$1" "$2${4:-}" "at most $3${4:-}" "$(verdict "$2" "$3")"
}
under() {
    printf '  %-32s %s%s (goal: under %s%s): %s\n' "$1" "$2" "$4" "$3" "$4" "$(verdict "$2" "$3" under)"
    table_goal "$1" "$2$4" "under $3$4" "$(verdict "$2" "$3" under)"
}

# window_run NAME COUNT BYTES: the window's run over that many files, as bench_uistall times it.
# Remembers its time as took[NAME], its longest stall in ms as stall_ms and its peak resident
# size in MiB as peak_mib.
window_run() {
    local code=0
    rm -rf "$work/window" && mkdir -p "$work/window"
    "$stall" "$work/window" 0 "$2" "$3" 2>/dev/null >"$work/window.out" || code=$?
    took[$1]=$(awk '/^run over/ { sub(/ s,.*/, ""); print $NF }' "$work/window.out")
    stall_ms=$(awk '/^longest stall/ { print $(NF - 6) }' "$work/window.out")
    peak_mib=$(sed -nE 's/^peak resident size: .*\(([0-9.]+) MiB\)$/\1/p' "$work/window.out")
    printf "  %-44s %8.3f s, longest stall %s ms, peak %s MiB\n" \
        "the window's run (bench_uistall)" "${took[$1]}" "$stall_ms" "$peak_mib"
    table_figure "the window's run (bench_uistall)" "${took[$1]} s"
    [ "$code" -eq 0 ] || failed "the window's run ($(sed -nE 's/.*, ([0-9]+ failure boxes)$/\1/p' "$work/window.out"))" "$code"
}

run_small() {
    echo "== --small: $small_count files of 4 KiB"
    make_small; time_cmd "tovrin (tfe_erase)" "$erase" "$work"/small/*
    make_small; time_cmd "shred -n1 --remove=unlink" shred -n1 --remove=unlink "$work"/small/*
    make_small; time_cmd "rm -f" rm -f "$work"/small/*
    window_run window "$small_count" 4096
    goal "tovrin / shred:" "$(ratio 'tovrin (tfe_erase)' 'shred -n1 --remove=unlink')" 0.5
    goal "tovrin / rm:" "$(ratio 'tovrin (tfe_erase)' 'rm -f')" 1.0
    goal "window / tovrin:" "$(ratio window 'tovrin (tfe_erase)')" 1.2
    under "the window's longest stall:" "$stall_ms" 50 " ms"
}

run_workers() {
    echo "== --workers: $small_count files of 4 KiB, erased by so many workers at once"
    local workers best=""
    for workers in 1 8 24 64 96 128; do
        make_small; time_cmd "tfe_erase --workers $workers" "$erase" --workers "$workers" "$work"/small/*
        if [ -z "$best" ] || awk -v a="${took[tfe_erase --workers $workers]}" -v b="${took[$best]}" 'BEGIN { exit !(a < b) }'; then
            best="tfe_erase --workers $workers"
        fi
    done
    # The default of 64 is worth it only while no other count erases the set faster.
    goal "64 (the default) / fastest:" "$(ratio 'tfe_erase --workers 64' "$best")" 1.0
}

run_large() {
    echo "== --large: one file of $large_mib MiB"
    # The floor for any tool that overwrites a file and then deletes it: the same overwrite, plus
    # what the file system takes to free the blocks.
    overwrite_and_rm() {
        dd if=/dev/zero of="$work/large" bs=4M count=$((large_mib / 4)) conv=notrunc,fdatasync status=none
        rm "$work/large"
    }
    make_large; time_cmd "dd ... conv=notrunc,fdatasync, then rm" overwrite_and_rm
    make_large; time_cmd "tovrin (tfe_erase)" "$erase" "$work/large"
    make_large; time_cmd "shred -n1 --remove=unlink" shred -n1 --remove=unlink "$work/large"
    goal "tovrin / (dd, then rm):" "$(ratio 'tovrin (tfe_erase)' 'dd ... conv=notrunc,fdatasync, then rm')" 1.15
}

run_eight() {
    echo "== --eight: eight files of 128 MiB"
    make_eight; time_cmd "tovrin, one by one (--workers 1)" "$erase" --workers 1 "$work"/eight/*
    make_eight; time_cmd "tovrin, at once" "$erase" "$work"/eight/*
    goal "at once / one by one:" "$(ratio 'tovrin, at once' 'tovrin, one by one (--workers 1)')" 1.00
}

run_in-flight() {
    echo "== --in-flight: eight files of 128 MiB, so many MiB of them in work at once"
    local mib
    for mib in 16 64 256 1024; do
        make_eight; time_cmd "tfe_erase --in-flight $mib" "$erase" --in-flight "$mib" "$work"/eight/*
    done
    # The bound keeps a stop short; it is held to costing nothing against all eight at once.
    goal "256 (the default) / 1024:" "$(ratio 'tfe_erase --in-flight 256' 'tfe_erase --in-flight 1024')" 1.00
}

# make_folders FOLDER COUNT: COUNT files of 1 KiB of random data spread over 100 folders, synced.
make_folders() {
    local d
    mkdir -p "$1"
    for d in $(seq -w 0 99); do
        mkdir "$1/d$d"
        head -c $(($2 / 100 * 1024)) /dev/urandom | (cd "$1/d$d" && split -b 1024 -a 6 - f)
    done
    sync
}

run_folders() {
    local rounds=${FOLDER_ROUNDS:-2} round tool code
    echo "== --folders: $many_count files of 1 KiB in 100 folders, $rounds interleaved rounds"
    local tools=(tovrin rm)
    [ -z "${TFE_ERASE_BEFORE:-}" ] || tools=(before tovrin rm)
    for round in $(seq 1 "$rounds"); do
        for tool in "${tools[@]}"; do
            make_folders "$work/folders" "$many_count"
            start=$(now)
            code=0
            case $tool in
                tovrin) find "$work/folders" -type f -print0 | "$erase" -0 || code=$? ;;
                before) find "$work/folders" -type f -print0 | "$TFE_ERASE_BEFORE" -0 || code=$? ;;
                rm) { rm -rf "$work/folders/"* && sync; } || code=$? ;;
            esac
            took[$tool-$round]=$(elapsed "$start")
            [ $code -eq 0 ] || { status=1; echo "  $tool failed (exit $code): its figure does not count"; }
            printf "  round %s: %-36s %8.3f s\n" "$round" "$tool" "${took[$tool-$round]}"
            rm -rf "$work/folders"
        done
    done
    for tool in "${tools[@]}"; do
        took[$tool]=$(for round in $(seq 1 "$rounds"); do echo "${took[$tool-$round]}"; done |
            awk '{ s += $1 } END { printf "%.3f", s / NR }')
    done
    printf "  %-44s %8.3f s\n" "tovrin (tfe_erase -0), mean" "${took[tovrin]}"
    [ -z "${TFE_ERASE_BEFORE:-}" ] || printf "  %-44s %8.3f s\n" "before ($TFE_ERASE_BEFORE), mean" "${took[before]}"
    printf "  %-44s %8.3f s\n" "rm -rf then sync, mean" "${took[rm]}"
    goal "tovrin / rm -rf then sync:" "$(ratio tovrin rm)" 1.1
    [ -z "${TFE_ERASE_BEFORE:-}" ] || goal "before / rm -rf then sync:" "$(ratio before rm)" 1.1
}

run_many() {
    echo "== --many: $many_count files of 1 KiB"
    if [ "$many_count" -le 0 ]; then
        echo "  left out: MANY_COUNT=$many_count"
        return 0
    fi
    make_files "$work/many" "$many_count" 1024
    local start code=0 memory
    start=$(now)
    memory=$(find "$work/many" -type f -print0 | "$erase" --peak-memory -0) || code=$?
    took[many]=$(elapsed "$start")
    memory=$(sed -nE 's/^peak memory: ([0-9.]+) MiB$/\1/p' <<<"$memory")
    printf "  %-44s %8.3f s, peak %s MiB\n" "tovrin (tfe_erase, paths on its input)" "${took[many]}" "$memory"
    table_figure "tovrin (tfe_erase, paths on its input)" "${took[many]} s"
    [ "$code" -eq 0 ] || failed "tfe_erase -0" "$code"
    window_run many-window "$many_count" 1024
    under "tfe_erase's peak memory:" "$memory" 100 " MiB"
    under "the window's peak memory:" "$peak_mib" 100 " MiB"
    under "the window's longest stall:" "$stall_ms" 50 " ms"
    goal "window / tovrin:" "$(ratio many-window many)" 1.2
}

run_stall() {
    echo "== --stall: a run through the window over one $large_mib MiB file and 1,000 small ones"
    rm -rf "$work/stall" && mkdir "$work/stall"
    local code=0
    "$stall" "$work/stall" "$large_mib" 1000 2>/dev/null >"$work/stall.out" || code=$?
    sed 's/^/  /' "$work/stall.out"
    [ "$code" -eq 0 ] || failed "bench_uistall" "$code"
    table_figure "the window's run (bench_uistall)" \
        "$(awk '/^run over/ { sub(/ s,.*/, ""); print $NF }' "$work/stall.out") s"
    under "the window's longest stall:" "$(awk '/^longest stall/ { print $(NF - 6) }' "$work/stall.out")" 50 " ms"
}

run_filelist() {
    echo "== --filelist: 100,000 entries added through Add File(s), then 100,000 more"
    local code=0
    "$filelist" 2>/dev/null >"$work/filelist.out" || code=$?
    sed 's/^/  /' "$work/filelist.out"
    [ "$code" -eq 0 ] || failed "bench_filelist" "$code"
    # figure COUNT ONTO FIELD: from the line of COUNT entries added to ONTO, the figure before
    # the word FIELD names ("shown", "looked", "stall").
    figure() {
        awk -v count="$1" -v onto="$2" -v field="$3" '
            $1 == "add" && $2 == count && $5 == onto ":" {
                for (i = 1; i <= NF; ++i) {
                    if (field == "stall" && $i == "click:") { print $(i + 1); exit }
                    if (field == "shown" && $i == "shown" && $(i + 1) == "in") { print $(i + 2); exit }
                    if (field == "looked" && $i == "looked" && $(i + 2) == "in") { print $(i + 3); exit }
                }
            }' "$work/filelist.out"
    }
    goal "100,000 shown:" "$(figure 100000 0 shown)" 1 " s"
    goal "100,000 looked at:" "$(figure 100000 0 looked)" 1 " s"
    under "the longest stall while adding:" "$(figure 100000 0 stall)" 50 " ms"
    goal "100,000 more shown:" "$(figure 100000 100000 shown)" 1 " s"
    goal "100,000 more looked at:" "$(figure 100000 100000 looked)" 1 " s"
    under "the longest stall while adding more:" "$(figure 100000 100000 stall)" 50 " ms"
}

run_fuse() {
    echo "== --fuse: a USB disk's folder of ${FUSE_COUNT:-3000} files of 4 KiB on ntfs-3g, exfat-fuse and fuse2fs, under the soft limit of 1,024 open files"
    if [ "$(id -u)" -ne 0 ]; then
        echo "  left out: it needs root for its loop devices and mounts"
        return
    fi
    local line type
    COUNT=${FUSE_COUNT:-3000} bash "$root/bench/fuse_compare.sh" "$erase" >"$work/fuse.out" 2>&1 || true
    while IFS= read -r line; do
        case $line in
            "== "*)
                echo "  ${line#== }"
                type=$(awk '{ print $2 }' <<<"$line")
                table_figure "$type: tfe_erase, files refused" \
                    "$(sed -nE 's/.* tfe_erase +([0-9.]+) s, +([0-9]+) refused.*/\1 s, \2 refused/p' <<<"$line")"
                table_figure "$type: rm -rf then sync" "$(sed -nE 's/.*rm -rf then sync +([0-9.]+) s.*/\1 s/p' <<<"$line")"
                goal "$type: tovrin / (rm -rf then sync):" "$(sed -nE 's/.*: ([0-9.]+)× \(goal.*/\1/p' <<<"$line")" 5
                ;;
        esac
    done <"$work/fuse.out"
}

# --- the table of --table: one row of the Markdown table for each figure, each goal's row
# saying whether it was met; a mode's first row gives the load as that mode began.
table_rows=() table_mode="" table_load=""
# table_begin MODE: the figures that follow are that mode's, begun at the load read now.
table_begin() {
    [ -z "$table_load" ] || table_row "no figure" "" "" ""  # the mode before had none
    table_mode=$1 table_load=$(cut -d' ' -f1-3 /proc/loadavg)
}
# table_row WHAT FIGURE GOAL MET: one row of the table.
table_row() {
    [ -n "$table" ] || return 0
    local mode=""
    if [ -n "$table_load" ]; then
        mode="\`--$table_mode\` (load $table_load)"
        table_load=""
    fi
    table_rows+=("| $mode | $1 | $2 | $3 | $4 |")
}
table_figure() { table_row "${1//|/\\|}" "$2" "" ""; }
table_goal() {
    local met=$4
    [ "$met" = met ] || met="**$met**"
    table_row "${1%:}" "$2" "$3" "$met"
}
# table_print: the table, with what was measured and where, on the standard output (fd 3).
table_print() {
    [ -n "$table" ] || return 0
    [ -z "$table_load" ] || table_row "no figure" "" "" ""
    {
        echo "Commit \`$table_commit\`, measured $(date -u '+%F from %H:%M UTC' -d "@$table_started")" \
            "to $(date -u '+%H:%M UTC'); $(nproc) cores; $(findmnt -no FSTYPE -T "$work") under" \
            "\`${work%/run-*}\`; $small_count small files, a large file of $large_mib MiB," \
            "$many_count many. The load is the 1, 5 and 15 minutes' average as each row began."
        echo
        echo "| row | figure | value | goal | met? |"
        echo "|---|---|---|---|---|"
        printf '%s\n' "${table_rows[@]}"
    } >&3
}

# The tree measured, as the run begins: the commit, and whether files git tracks differ from it.
table_commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "unknown")
[ -z "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ] ||
    table_commit="$table_commit with changes not committed"
table_started=$(date +%s)
# The installed command, tovrin-erase, as a person runs it, beside the tools people reach for.
run_cli() {
    local command="$root/build/src/cli/tovrin-erase" tree_count=${TREE_COUNT:-100000}
    [ -x "$command" ] || { echo "  left out: $command is missing: build it first"; status=1; return 0; }
    echo "== --cli: tovrin-erase"
    echo "-- $small_count files of 4 KiB"
    make_small; time_cmd "tovrin-erase" "$command" -q "$work"/small/*
    make_small; time_cmd "shred -n1 --remove=unlink" shred -n1 --remove=unlink "$work"/small/*
    make_small; time_cmd "rm -f" rm -f "$work"/small/*
    if command -v srm >/dev/null; then
        # srm writes a line of its own for each file: kept off the figures.
        quiet_srm() { srm -ll "$@" >/dev/null; }
        make_small; time_cmd "srm -ll (one random pass)" quiet_srm "$work"/small/*
    else
        echo "  srm: not installed (Debian package secure-delete)"
    fi
    if command -v wipe >/dev/null; then
        make_small; time_cmd "wipe -q -Q 1 -f -s (one random pass)" wipe -q -Q 1 -f -s "$work"/small/*
    else
        echo "  wipe: not installed (Debian package wipe)"
    fi
    goal "tovrin-erase / shred:" "$(ratio tovrin-erase 'shred -n1 --remove=unlink')" 0.5
    printf '  %-32s %s\n' "tovrin-erase / rm -f:" "$(ratio tovrin-erase 'rm -f')"

    echo "-- $tree_count files of 4 KiB in 100 folders, with -r"
    make_tree() {
        rm -rf "$work/tree" && mkdir -p "$work/tree"
        local f
        for f in $(seq -w 0 99); do
            mkdir "$work/tree/d$f"
            head -c $((tree_count / 100 * 4096)) /dev/urandom |
                (cd "$work/tree/d$f" && split -b 4096 -a 6 -d - f)
        done
        sync
    }
    rm_and_sync() { rm -rf "$work/tree" && sync; }
    make_tree; time_cmd "tovrin-erase -r" "$command" -q -r "$work/tree"
    make_tree; time_cmd "rm -rf, then sync" rm_and_sync
    goal "tovrin-erase -r / (rm -rf, sync):" "$(ratio 'tovrin-erase -r' 'rm -rf, then sync')" 1.1

    echo "-- one file of $large_mib MiB"
    overwrite_and_rm() {
        dd if=/dev/zero of="$work/large" bs=4M count=$((large_mib / 4)) conv=notrunc,fdatasync status=none
        rm "$work/large"
    }
    make_large; time_cmd "dd conv=notrunc,fdatasync, then rm" overwrite_and_rm
    make_large; time_cmd "tovrin-erase (large)" "$command" -q "$work/large"
    goal "tovrin-erase / (dd, then rm):" "$(ratio 'tovrin-erase (large)' 'dd conv=notrunc,fdatasync, then rm')" 1.15

    echo "-- the progress line: $small_count files of 4 KiB, the standard error on a terminal and not"
    if command -v script >/dev/null; then
        # Both under script(1), so that only where the standard error goes differs; what the
        # terminal shows is not kept.
        local quoted
        quoted="$(printf '%q' "$command") $(printf '%q' "$work/small")/*"
        on_terminal() { script -qec "$quoted" /dev/null >/dev/null; }
        to_file() { script -qec "$quoted 2>$(printf '%q' "$work/progress.err")" /dev/null >/dev/null; }
        make_small; time_cmd "progress line on a terminal" on_terminal
        make_small; time_cmd "no terminal (standard error to a file)" to_file
        goal "on a terminal / not:" "$(ratio 'progress line on a terminal' 'no terminal (standard error to a file)')" 1.05
    else
        echo "  left out: script (util-linux) is missing"
    fi
}

for mode in "${modes[@]}"; do
    table_begin "$mode"
    "run_$mode"
done
table_print
echo "reproduce: bench/erase_compare.sh ${*:---all} after a build"
exit $status
