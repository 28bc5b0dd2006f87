#!/usr/bin/env bash
# Times the program's erasure beside shred and dd on freshly written, synced copies of the same
# files, in one run, and prints the figures. Needs a built tree (build/).
#
# Usage: bench/erase_compare.sh [FOLDER on the disk to measure] (default: a folder under build/)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
erase="$root/build/bench/tfe_erase"
stall="$root/build/bench/bench_uistall"
work=${1:-$root/build/bench-work}
small_count=${SMALL_COUNT:-2000}
large_mib=${LARGE_MIB:-1024}
mkdir -p "$work"
work=$(mktemp -d "$work/run-XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }

make_small() {
    rm -rf "$work/small" && mkdir "$work/small"
    for i in $(seq -w 1 "$small_count"); do head -c 4096 /dev/urandom > "$work/small/$i"; done
    sync
}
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
    printf '  %-40s %8.3f s\n' "$name" "${took[$name]}"
}
ratio() { awk -v a="${took[$1]}" -v b="${took[$2]}" 'BEGIN { printf "%.2f", a / b }'; }

echo "== $small_count files of 4 KiB in $work"
make_small; time_cmd "tovrin (tfe_erase)" "$erase" "$work"/small/*
make_small; time_cmd "shred -n1 --remove=unlink" shred -n1 --remove=unlink "$work"/small/*
make_small; time_cmd "shred -n1 -u" shred -n1 -u "$work"/small/*
echo "  tovrin / shred --remove=unlink: $(ratio 'tovrin (tfe_erase)' 'shred -n1 --remove=unlink') (goal: at most 0.8)"

echo "== one file of $large_mib MiB"
make_large; time_cmd "dd zeros, conv=notrunc,fdatasync" \
    dd if=/dev/zero of="$work/large" bs=4M count=$((large_mib / 4)) conv=notrunc,fdatasync status=none
# The floor for any tool that overwrites a file and then deletes it: the same overwrite, plus
# what the file system takes to free the blocks.
overwrite_and_rm() {
    dd if=/dev/zero of="$work/large" bs=4M count=$((large_mib / 4)) conv=notrunc,fdatasync status=none
    rm "$work/large"
}
make_large; time_cmd "dd as above, then rm" overwrite_and_rm
make_large; time_cmd "tovrin (tfe_erase)" "$erase" "$work/large"
make_large; time_cmd "shred -n1 --remove=unlink" shred -n1 --remove=unlink "$work/large"
echo "  tovrin / dd: $(ratio 'tovrin (tfe_erase)' 'dd zeros, conv=notrunc,fdatasync') (goal: at most 1.2)"
echo "  tovrin / (dd, then rm): $(ratio 'tovrin (tfe_erase)' 'dd as above, then rm')"
echo "  shred / dd:  $(ratio 'shred -n1 --remove=unlink' 'dd zeros, conv=notrunc,fdatasync')"

echo "== responsiveness: a run through the window over one $large_mib MiB file and 1,000 small ones"
mkdir "$work/stall"
"$stall" "$work/stall" "$large_mib" 1000 | sed 's/^/  /'
echo "(goal: longest stall under 100 ms)"
echo "reproduce: bench/erase_compare.sh after a build"
