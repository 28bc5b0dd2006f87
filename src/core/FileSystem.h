#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace core {

class Posix;

// True for the file systems through which a "file" is a window into the kernel (/proc, /sys,
// debugfs, cgroups, EFI variables, message queues, ...): writing there changes the running
// system, so nothing on them is ever written, cut or deleted.
bool isKernelInterface(int64_t fsType);

// How a file system places rewritten data, as far as its type tells.
enum class Rewrite {
    InPlace,      // the old blocks are reused unless the file's extents say otherwise
    CopyOnWrite,  // new blocks, unless the extents show the same ones, unshared (nodatacow)
    Elsewhere,    // new blocks or another layer, and the extents cannot say otherwise
};
Rewrite rewriteOf(int64_t fsType);

// One stretch of the file's extent map: its place in the file, on the device, and its flags
// (FIEMAP_EXTENT_*).
struct Extent {
    uint64_t logical = 0;
    uint64_t physical = 0;
    uint64_t length = 0;
    uint32_t flags = 0;
};

// What the file's extent map shows: enough to tell whether a rewrite landed on the same
// blocks. Extents that continue each other in the file and on the device count as one run, so
// two maps of the same blocks cut at other places compare equal. Runs are compared by a
// digest, so memory stays flat for a fragmented file.
struct ExtentSummary {
    bool known = false;     // the file system answered; otherwise nothing can be told
    bool shared = false;    // some block is shared with another file (reflink, snapshot)
    bool inlined = false;   // data kept inside the file system's metadata
    bool unplaced = false;  // some extent has no known address yet (delayed allocation)
    uint64_t digest = 0;    // of each run's logical and physical address and length
    uint64_t runs = 0;

    bool sameBlocks(const ExtentSummary& other) const {
        return digest == other.digest && runs == other.runs;
    }
};

// Walks the whole extent map, holes left out, in the file's order, handing each extent to
// `each` (which may write into it: the map is read a batch at a time). With sync set, the file
// system first writes out what is pending, so that every extent has its address. A non-zero
// answer from `each` stops the walk and is returned in `error`; a summary that is not `known`
// means the file system has no extent map (or `each` stopped it).
using ExtentVisitor = std::function<int(const Extent&)>;
ExtentSummary readExtents(Posix& sys, int fd, bool sync, const ExtentVisitor& each = {},
                          int* error = nullptr);

// Whether the rewrite between `before` and `after` can be taken to have replaced the old
// content in place.
bool rewroteInPlace(Rewrite rewrite, const ExtentSummary& before, const ExtentSummary& after);

// ext4 (and ext3) keep a second copy of file data in their journal when mounted with
// data=journal, or for a file with the journal-data attribute. True when this file's data
// goes through the journal, as far as the mount table and the file's flags tell.
bool journalsData(Posix& sys, int fd, int64_t fsType, dev_t device);

// Whether the mount table (the text of /proc/self/mountinfo) mounts this device with
// data=journal.
bool mountedWithDataJournal(const std::string& mountInfo, dev_t device);

}  // namespace core
