# A disk whose every request can be delayed, for the benchmarks of a stop on a slow disk: sourced
# by slow_stop.sh and window_slow_stop.sh, never run on its own. Needs root, FUSE and
# build/tests/tfe_dropdisk (tests/dropdisk.cpp).
#
# serve_slow_disk WORK COUNT: an ext4 image of 256 MiB served by tfe_dropdisk under WORK/served,
# through a loop device, mounted at WORK/fs, with COUNT files f1 ... fCOUNT of 4 KiB (each its
# number, zero-padded), synced. `echo "delay MS" > WORK/served/control` slows every request.
# unserve_slow_disk WORK: takes it all down again (safe to call twice, or after a failure).
# whole_files WORK COUNT: how many files are left, and how many of those are as they were made.
slow_server="" slow_loop=""
serve_slow_disk() {
    local work=$1 count=$2 i
    mkdir -p "$work/served" "$work/fs"
    truncate -s 256M "$work/image"
    "$root/build/tests/tfe_dropdisk" "$work/image" "$work/served" & slow_server=$!
    for i in $(seq 100); do [ -e "$work/served/disk" ] && break; sleep 0.1; done
    slow_loop=$(losetup -f --show "$work/served/disk")
    mkfs.ext4 -q -F "$slow_loop"
    mount "$slow_loop" "$work/fs"
    for i in $(seq 1 "$count"); do printf "%04096d" "$i" > "$work/fs/f$i"; done
    sync
}
unserve_slow_disk() {
    local work=$1
    [ ! -e "$work/served/control" ] || echo "delay 0" > "$work/served/control" 2>/dev/null || true
    mountpoint -q "$work/fs" 2>/dev/null && umount "$work/fs"
    [ -z "$slow_loop" ] || losetup -d "$slow_loop" 2>/dev/null || true
    mountpoint -q "$work/served" 2>/dev/null && umount "$work/served"
    [ -z "$slow_server" ] || wait "$slow_server" 2>/dev/null || true
    rm -f "$work/image"
    slow_loop="" slow_server=""
}
whole_files() {
    local work=$1 count=$2 left=0 whole=0 i
    for i in $(seq 1 "$count"); do
        [ -e "$work/fs/f$i" ] || continue
        left=$((left + 1))
        [ "$(cat "$work/fs/f$i")" = "$(printf "%04096d" "$i")" ] && whole=$((whole + 1))
    done
    echo "$left $whole"
}
