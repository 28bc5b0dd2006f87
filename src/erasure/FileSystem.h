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

// Where the file's first `size` bytes lie on the device: a digest of its extent map cut at that
// size, extents that continue each other joined into runs as above. Blocks that another write
// added past `size`, or that grew the last extent there, leave it as it was; blocks freed,
// punched out or moved within it change it. Where the map shows blocks not placed yet (delayed
// allocation), the file system is made to place them first: only then, as that writes the
// file out. 0 where it cannot be told: no extent map, blocks that stay unplaced, a size of 0.
// A map with no block within the size gives kNoBlocks: a file all holes, or a file system (a
// FUSE server) that answers with an empty map whatever the file holds.
constexpr uint64_t kNoBlocks = 1;
uint64_t blocksDigest(Posix& sys, int fd, int64_t size);

// Who keeps the data of a file, as far as the file system's type and its mount table row
// tell, and so whether an overwrite can be taken to have reached the disk.
struct Keeper {
    enum Kind {
        Here,         // a file system of the kernel's on a disk of this computer
        LocalDriver,  // a FUSE driver of a block device of this computer (ntfs-3g, fuse2fs):
                      // it reads that device through the system's cache of it
        Remote,       // another machine (NFS, SMB, 9p, Ceph, sshfs, rclone, virtiofs, ...)
        Unknown,      // a FUSE server that does not tell where its data goes (bindfs, mergerfs)
    };
    Kind kind = Here;
    dev_t device = 0;  // LocalDriver: the block device it serves from
};
Keeper keeperOf(Posix& sys, int64_t fsType, dev_t device);

// The same for a FUSE mount, from its row in the mount table: its type (fuseblk, fuse.sshfs,
// fuse) and its source. `sourceDevice` is the block device the source names, 0 where it names
// none.
Keeper::Kind userSpaceKeeper(const std::string& type, const std::string& source,
                             dev_t sourceDevice);

// Finds the row of a device number in a mount table (the text of /proc/self/mountinfo): the
// file system's type and its source, with the table's escapes (\040 for a space) undone.
bool mountRowOf(const std::string& mountInfo, dev_t device, std::string& type, std::string& source);

// True where opening a file for writing makes a new inode under the same number (an overlay
// copies the file up from a lower layer): its birth time and generation change with it.
bool copiesUpOnWrite(int64_t fsType);

// tmpfs and ramfs: the data lives in memory alone, and no disk holds a copy of it.
bool memoryOnly(int64_t fsType);

// FUSE, on a block device (fuseblk) or not.
bool isUserSpace(int64_t fsType);

// Where ext4 keeps a copy of a file's data that an overwrite does not reach.
enum class Journal {
    None,
    Data,     // the journal: data=journal (as a mount option or the superblock's default), or
              // the file's journal-data attribute
    Inline,   // inside the inode, which is written through the journal
    Unknown,  // ext4, but its options or the file's flags could not be read (`error` says why)
};
// Which, for this file, as far as the file system's options, the file's flags and its extent
// map (`inlined`) tell. Asked before the overwrite, which moves inline data out of the inode.
Journal journalOf(Posix& sys, int fd, int64_t fsType, dev_t device, bool inlined, int& error);

// Whether the mount table (the text of /proc/self/mountinfo) mounts this device with
// data=journal.
bool mountedWithDataJournal(const std::string& mountInfo, dev_t device);

// Whether ext4's list of a file system's options (/proc/fs/ext4/<device>/options, one a line)
// has data=journal.
bool optionsJournalData(const std::string& options);

}  // namespace core
