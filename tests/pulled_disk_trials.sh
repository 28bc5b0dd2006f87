#!/usr/bin/env bash
# Pulled-disk trials, a measurement rather than a test: on ext4 and on xfs, a run over 250 files
# on a disk served through tfe_dropdisk; at a moment drawn at random in the run the disk is
# pulled out (every read, write and flush fails from then on); then the image is mounted again,
# its journal replayed, and each file the run counted as erased is looked for: its name in its
# folder, and its content (a marker) on the raw image. Prints each try and a total per type.
# Needs root, a loop device, /dev/fuse and a build with tfe_dropdisk (libfuse3-dev).
#
# Usage: tests/pulled_disk_trials.sh [TRIES] [SEED]   (default: 20 tries, a random seed)
# Exit: 0 nothing counted came back, 1 something did, 77 this machine cannot run the trials.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=${TST_ERASEDISK:-$root/build/tests/tst_erasedisk}
tries=${1:-20}
seed=${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
[ -x "$binary" ] || { echo "SKIP: no $binary (build the tree first)"; exit 77; }
status=0
for type in ext4 xfs; do
    "$binary" --trials "$type" "$tries" "$seed"
    code=$?
    if [ $code -eq 77 ]; then status=77; elif [ $code -ne 0 ]; then status=1; fi
done
exit $status
