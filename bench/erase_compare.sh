#!/usr/bin/env bash
# Times the program's erasure beside shred, rm and dd on freshly written, synced copies of the
# same files, in one run, and prints the figures with the goal each is held against. Needs a
# built tree (build/).
#
# Usage: bench/erase_compare.sh [FOLDER on the disk to measure] (default: a folder under build/)
# SMALL_COUNT, LARGE_MIB and MANY_COUNT change the sizes; MANY_COUNT=0 skips the longest part.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
erase="$root/build/bench/tfe_erase"
stall="$root/build/bench/bench_uistall"
work=${1:-$root/build/bench-work}
small_count=${SMALL_COUNT:-2000}
large_mib=${LARGE_MIB:-1024}
many_count=${MANY_COUNT:-100000}
mkdir -p "$work"
work=$(mktemp -d "$work/run-XXXXXX")
trap 'rm -rf "$work"' EXIT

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
    head -c $((large_mib << 20)) /dev/urandom > "$work/large"
    sync
}
# time_cmd NAME COMMAND...: runs the command, prints and remembers its time.
declare -A took
time_cmd() {
    local name=$1 start
    shift
    start=$(now)
    "$@"
    took[$name]=$(elapsed "$start")
    printf '  %-44s %8.3f s\n' "$name" "${took[$name]}"
}
ratio() { awk -v a="${took[$1]}" -v b="${took[$2]}" 'BEGIN { printf "%.2f", a / b }'; }
# window_run COUNT BYTES: the window's run over that many files, as bench_uistall times it;
# prints its time, and leaves the longest stall in $work/stall-ms.
window_run() {
    rm -rf "$work/window" && mkdir -p "$work/window"
    "$stall" "$work/window" 0 "$1" "$2" 2>/dev/null >"$work/window.out"
    awk '/^longest stall/ { print $(NF - 6) }' "$work/window.out" >"$work/stall-ms"
    awk '/^run over/ { sub(/ s,.*/, ""); print $NF }' "$work/window.out"
}

echo "== $small_count files of 4 KiB in $work"
make_small; time_cmd "tovrin (tfe_erase)" "$erase" "$work"/small/*
make_small; time_cmd "shred -n1 --remove=unlink" shred -n1 --remove=unlink "$work"/small/*
make_small; time_cmd "rm -f" rm -f "$work"/small/*
took[window]=$(window_run "$small_count" 4096)
printf '  %-44s %8.3f s, longest stall %s ms\n' "the window's run (bench_uistall)" "${took[window]}" "$(cat "$work/stall-ms")"
echo "  tovrin / shred:  $(ratio 'tovrin (tfe_erase)' 'shred -n1 --remove=unlink') (goal: at most 0.5)"
echo "  tovrin / rm:     $(ratio 'tovrin (tfe_erase)' 'rm -f') (goal: at most 1.0)"
echo "  window / tovrin: $(ratio window 'tovrin (tfe_erase)') (goal: at most 1.2)"
echo "  workers at once, on the same set:"
for workers in 1 8 24 64 96 128; do
    make_small; time_cmd "    --workers $workers" "$erase" --workers "$workers" "$work"/small/*
done

echo "== one file of $large_mib MiB"
# The floor for any tool that overwrites a file and then deletes it: the same overwrite, plus
# what the file system takes to free the blocks.
overwrite_and_rm() {
    dd if=/dev/zero of="$work/large" bs=4M count=$((large_mib / 4)) conv=notrunc,fdatasync status=none
    rm "$work/large"
}
make_large; time_cmd "dd ... conv=notrunc,fdatasync, then rm" overwrite_and_rm
make_large; time_cmd "tovrin (tfe_erase)" "$erase" "$work/large"
make_large; time_cmd "shred -n1 --remove=unlink" shred -n1 --remove=unlink "$work/large"
echo "  tovrin / (dd, then rm): $(ratio 'tovrin (tfe_erase)' 'dd ... conv=notrunc,fdatasync, then rm') (goal: at most 1.1)"

echo "== eight files of 128 MiB"
make_files "$work/eight" 8 $((128 << 20)); time_cmd "tovrin, one by one (--workers 1)" "$erase" --workers 1 "$work"/eight/*
make_files "$work/eight" 8 $((128 << 20)); time_cmd "tovrin, at once" "$erase" "$work"/eight/*
echo "  at once / one by one: $(ratio 'tovrin, at once' 'tovrin, one by one (--workers 1)') (goal: at most 1.00)"

if [ "$many_count" -gt 0 ]; then
    echo "== $many_count files of 1 KiB"
    make_files "$work/many" "$many_count" 1024
    start=$(now)
    memory=$(find "$work/many" -type f -print0 | "$erase" --peak-memory -0)
    took[many]=$(elapsed "$start")
    printf "  %-44s %8.3f s, %s (goal: under 100 MiB)\n" "tovrin (tfe_erase, paths on its input)" "${took[many]}" "$memory"
    took[many-window]=$(window_run "$many_count" 1024)
    printf '  %-44s %8.3f s, longest stall %s ms (goal: under 50 ms)\n' "the window's run (bench_uistall)" "${took[many-window]}" "$(cat "$work/stall-ms")"
    echo "  window / tovrin: $(ratio many-window many) (goal: at most 1.2)"
fi

echo "== responsiveness: a run through the window over one $large_mib MiB file and 1,000 small ones"
mkdir "$work/stall"
"$stall" "$work/stall" "$large_mib" 1000 2>/dev/null | sed 's/^/  /'
echo "(goal: longest stall under 50 ms)"
echo "reproduce: bench/erase_compare.sh after a build"
