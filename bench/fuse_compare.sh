#!/usr/bin/env bash
# A USB disk's folder: COUNT files of 4 KiB (3,000 by default) on an image served by each FUSE
# driver of a block device (ntfs-3g, exfat-fuse, fuse2fs), erased by tfe_erase under the usual
# soft limit of 1,024 open files, beside `rm -rf` then `sync` on the same files. Prints, for each
# driver, how many files were refused, both times and their ratio against the goal (at most 5×
# rm -rf then sync, with none refused). Needs root (loop devices, mounts) and a built tree.
#
# Usage: bench/fuse_compare.sh [TFE_ERASE]     (COUNT=N changes the number of files)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
erase=${1:-$root/build/bench/tfe_erase}
count=${COUNT:-3000}
[ -x "$erase" ] || { echo >&2 "fuse_compare.sh: $erase is missing: build first"; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo >&2 "fuse_compare.sh: needs root for loop devices and mounts"; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fuse-compare-XXXXXX")
mounted="" loop=""
cleanup() {
    [ -z "$mounted" ] || umount "$mounted" 2>/dev/null || true
    [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s.%N; }
elapsed() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }

# mount_image TYPE: a fresh 256 MiB image of TYPE's file system, mounted by TYPE at $work/mnt.
mount_image() {
    local type=$1 image=$work/disk.img
    rm -f "$image" && truncate -s 256M "$image"
    mkdir -p "$work/mnt"
    loop=$(losetup -f --show "$image")
    case $type in
        ntfs-3g) mkfs.ntfs -F -Q "$loop" >/dev/null 2>&1 && ntfs-3g "$loop" "$work/mnt" ;;
        exfat-fuse) mkfs.exfat "$loop" >/dev/null && mount.exfat-fuse "$loop" "$work/mnt" >/dev/null ;;
        fuse2fs) mkfs.ext4 -q -F "$loop" && fuse2fs "$loop" "$work/mnt" >/dev/null ;;
    esac
    mounted=$work/mnt
}
unmount_image() {
    umount "$mounted" && mounted=""
    losetup -d "$loop" && loop=""
}
# make_files: COUNT files of 4 KiB of random data in $mounted/folder, synced, and a moment for
# their times to settle, as files a person copied there a while ago.
make_files() {
    rm -rf "$mounted/folder" && mkdir "$mounted/folder"
    head -c $((count * 4096)) /dev/urandom | (cd "$mounted/folder" && split -b 4096 -a 6 -d - f)
    sync
    sleep 2
}

echo "# $(date -u '+%F %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)," \
    "$count files of 4 KiB, soft limit 1024 open files, $erase"
for type in ntfs-3g exfat-fuse fuse2fs; do
    if ! command -v "${type%%-fuse}" >/dev/null && ! command -v "mount.$type" >/dev/null &&
        ! command -v "$type" >/dev/null; then
        echo "== $type: not installed, left out"
        continue
    fi
    mount_image "$type"
    make_files
    start=$(now)
    refused=$( (ulimit -S -n 1024; "$erase" "$mounted"/folder/f* 2>&1 || true) | grep -c ': ' || true)
    tovrin=$(elapsed "$start")
    make_files
    start=$(now)
    rm -rf "$mounted/folder" && sync
    rm_time=$(elapsed "$start")
    unmount_image
    ratio=$(awk -v a="$tovrin" -v b="$rm_time" 'BEGIN { printf "%.1f", a / b }')
    met=$(awk -v r="$ratio" -v n="$refused" 'BEGIN { print (r <= 5 && n == 0) ? "met" : "not met" }')
    printf '== %-11s tfe_erase %7.2f s, %5d refused or told; rm -rf then sync %6.2f s: %s× (goal: at most 5×, none refused): %s\n' \
        "$type" "$tovrin" "$refused" "$rm_time" "$ratio" "$met"
done
echo "command: bench/fuse_compare.sh $*"
