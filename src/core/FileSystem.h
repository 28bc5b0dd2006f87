#pragma once

#include <sys/types.h>

#include <cstdint>

namespace core {

class Posix;

// True for the file systems through which a "file" is a window into the kernel (/proc, /sys,
// debugfs, cgroups, EFI variables, ...): writing there changes the running system, so nothing
// on them is ever written, cut or deleted.
bool isKernelInterface(int64_t fsType);

// How a file system places rewritten data, as far as its type tells.
enum class Rewrite {
    InPlace,      // the old blocks are reused unless the file's extents say otherwise
    CopyOnWrite,  // new blocks, unless the extents show the same ones, unshared (nodatacow)
    Elsewhere,    // new blocks or another layer, and the extents cannot say otherwise
};
Rewrite rewriteOf(int64_t fsType);

// What the file's extent map shows: enough to tell whether a rewrite landed on the same
// blocks. Extents are compared by a digest, so memory stays flat for a fragmented file.
struct ExtentSummary {
    bool known = false;     // the file system answered; otherwise nothing can be told
    bool shared = false;    // some block is shared with another file (reflink, snapshot)
    bool inlined = false;   // data kept inside the file system's metadata
    bool unplaced = false;  // some extent has no known address yet (delayed allocation)
    uint64_t digest = 0;    // of each extent's logical and physical address and length
    uint64_t extents = 0;

    bool sameBlocks(const ExtentSummary& other) const {
        return digest == other.digest && extents == other.extents;
    }
};

// Reads the extents of the first `length` bytes. With sync set, the file system first writes
// out what is pending, so that every extent has its address.
ExtentSummary readExtents(Posix& sys, int fd, off_t length, bool sync);

// Whether the rewrite between `before` and `after` can be taken to have replaced the old
// content in place.
bool rewroteInPlace(Rewrite rewrite, const ExtentSummary& before, const ExtentSummary& after);

}  // namespace core
