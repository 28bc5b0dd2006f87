#pragma once

#include "EraseFile.h"
#include "Outcome.h"
#include "Posix.h"

namespace core {

// What erasing the listed file would come to, as far as can be told without writing anything:
// whether the path still names the listed file, its kind and permissions, the file system it is
// on (the kernel's own, one that writes changes to new blocks, a remote or unknown keeper),
// ext4's journal and inline data, and whether another program has it open, or the folder
// refuses the deletion. Opens the file and its folder for reading only; writes, cuts and
// removes nothing. Done where nothing that can be known beforehand stands in the way: the
// erasure may still meet what only writing shows (a failing disk, a read-back that differs).
EraseResult predictErasure(const ListedFile& entry, Posix& sys = activePosix());

}  // namespace core
