#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace core {

class Posix;

// How a file system places rewritten data, as far as its type tells.
enum class Rewrite {
    InPlace,      // the old blocks are reused unless the file's extents say otherwise
    CopyOnWrite,  // new blocks, unless the extents show the same ones, unshared (nodatacow)
    Elsewhere,    // new blocks or another layer, and the extents cannot say otherwise
};

// Who keeps the data of a file, and so whether an overwrite can be taken to have reached the
// disk.
struct Keeper {
    enum Kind {
        Here,         // a file system of the kernel's on a disk of this computer
        LocalDriver,  // a FUSE driver of a block device of this computer (ntfs-3g, fuse2fs):
                      // it reads that device through the system's cache of it
        Remote,       // another machine (NFS, SMB, 9p, Ceph, sshfs, rclone, virtiofs, ...)
        Unknown,      // another folder, passed through by a program (bindfs, mergerfs), or a
                      // program that does not tell where its data goes
    };
    Kind kind = Here;
    dev_t device = 0;  // LocalDriver: the block device it serves from
};

// What tells, at a file's turn, that it is the file that was listed.
enum class Binding {
    Life,        // the birth time or the generation tells one life of an inode number from the next
    HeldNode,    // nothing does: the node is held open from the listing, and only the mount
                 // reaches the data (the kernel's own file systems without those, FUSE drivers
                 // of a block device)
    HeldByPath,  // held as well, but the program serving the mount opens whatever its source
                 // folder holds at that path at that moment, which can change outside the mount:
                 // what it opened is checked through the open file itself before any write
};

// One row of the table of file systems: what the program can prove on each type it knows.
// Every decision about a file system reads this table; a type that is not in it is reported
// and never counted.
struct FileSystemRow {
    const char* name;         // as people know it
    int64_t magic;            // statfs's f_type; kFuseMagic for every FUSE row
    const char* fuseType;     // FUSE rows: the mount table's type (fuseblk, fuse.sshfs); else null
    const char* fuseServer;   // FUSE rows: the server, where more than the type tells it; else null
    Binding binding;          // for a file without birth time or generation
    Rewrite rewrite;          // where rewritten data lands
    bool copiesUp;            // opening a file for writing makes a new inode under its number (an
                              // overlay copies it up from a lower layer)
    bool extentMap;           // FIEMAP tells where a file's bytes lie
    bool directRead;          // a direct read (O_DIRECT) reaches the disk, past the system's cache
    bool deviceCache;         // a FUSE driver reads its device through the system's cache of it,
                              // which only a user who may open the device can drop
    int64_t timeStep;         // how fine its times are, in nanoseconds; 0: the kernel's clock tick
    bool changeTimeSettable;  // a user can give a file its change time back (it follows the
                              // modification time, or the file system lets it be set)
    bool memoryOnly;          // its data lives in memory alone, on no disk
    Keeper::Kind keeper;      // who keeps its data
    bool kernelInterface;     // a "file" is a window into the kernel: never written
    bool triedHere;           // mounted and tested on the machines the program is built on
    const char* notes;        // what a person should know of it, for the README's table
    bool flushWritesAll = false;  // a FUSE driver whose flush of any one file writes out all it
                                  // holds, as its source shows: one flush serves many files
};

constexpr int64_t kFuseMagic = 0x65735546;  // fuse and fuseblk alike, virtiofs too

// The row of a FUSE mount, from its row in the mount table: its type (fuseblk, fuse.sshfs,
// fuse), its source (the block device or folder it serves, a host), what the source is, and,
// for a block device, the file system its first sector names (ntfs, exfat; empty where it
// could not be read). Null for a server not in the table.
struct FuseSource {
    dev_t device = 0;      // the block device the source names, 0 where it names none
    bool folder = false;   // the source names a folder of this computer
    std::string onDevice;  // the file system found on that device, where it could be read
};
const FileSystemRow* fuseRowOf(const std::string& type, const std::string& source,
                               const FuseSource& found);

// A file's file system as the erasure reads it: its row (null where the type is not in the
// table), the name it goes by in what a person is told, and the device a FUSE driver serves.
struct FileSystemFacts {
    const FileSystemRow* row = nullptr;
    std::string name;  // the row's, or for a type not in the table its type as found
    dev_t device = 0;  // a FUSE driver's block device

    bool known() const { return row != nullptr; }
    bool kernelInterface() const { return row && row->kernelInterface; }
    bool memoryOnly() const { return row && row->memoryOnly; }
    bool userSpace() const { return row ? row->magic == kFuseMagic : false; }
    bool flushWritesAll() const { return row && row->flushWritesAll; }
    // Where the type is unknown, nothing is trusted: its rewrites may land anywhere.
    Rewrite rewrite() const { return row ? row->rewrite : Rewrite::Elsewhere; }
    Keeper keeper() const {
        return row ? Keeper{row->keeper, row->keeper == Keeper::LocalDriver ? device : 0}
                   : Keeper{Keeper::Unknown, 0};
    }
    // An unknown FUSE server is taken to open by path, the case that needs most care.
    Binding binding() const { return row ? row->binding : Binding::HeldByPath; }
    // A write since listing shows in the times only once they have moved on by a step.
    int64_t timeStep() const;
};

// Looks up a file system by its type (statfs's f_type) and device number, reading the mount
// table for a FUSE mount.
FileSystemFacts fileSystemOf(Posix& sys, int64_t fsType, dev_t device);

// The README's table of file systems, from the rows (Markdown).
std::string fileSystemTableText();

// True for the file systems through which a "file" is a window into the kernel (/proc, /sys,
// debugfs, cgroups, EFI variables, message queues, ...): writing there changes the running
// system, so nothing on them is ever written, cut or deleted.
bool isKernelInterface(int64_t fsType);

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

// Finds the row of a device number in a mount table (the text of /proc/self/mountinfo): the
// file system's type and its source, with the table's escapes (\040 for a space) undone.
bool mountRowOf(const std::string& mountInfo, dev_t device, std::string& type, std::string& source);

// True where opening a file for writing makes a new inode under the same number (an overlay
// copies the file up from a lower layer): its birth time and generation change with it.
bool copiesUpOnWrite(int64_t fsType);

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
