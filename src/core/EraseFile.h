#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "FolderSync.h"
#include "Posix.h"

namespace core {

// How erasing one file ended: done, or the step that stopped it.
enum class EraseStep {
    Done,          // overwritten, read back, synced, cut to zero length twice and deleted
    BadPath,       // empty, relative or holding a NUL byte: nothing was touched
    Folder,        // its folder could not be opened (missing, not a folder, no permission)
    Inspect,       // the name could not be looked at
    SymbolicLink,  // neither the link nor what it points to was touched
    NotRegular,    // a directory, device, FIFO or socket: nothing was touched
    ReadOnly,      // nobody may write it: left as it is
    KernelFile,    // on /proc, /sys or another window into the kernel: nothing was touched
    Open,
    InUse,      // another program has it open: nothing was written
    NotListed,  // the path names another file than the one listed: nothing was touched
    Replaced,   // the name came to stand for another file in the middle of the work
    Overwrite,
    Sync,
    Truncate,
    Close,
    Unlink,
    NameRemains,  // emptied, but another file was put in its place as the name was deleted
    NotInPlace,   // cut and deleted, but the file system wrote the new data to new blocks, so
                  // the old content may still be on the disk
    InJournal,    // cut and deleted, but the file system keeps a copy of its data in its journal
    NotStarted,   // the run was stopped before this file's turn: nothing was touched
    Gone,         // the listed file is no longer at its path: moved or deleted since it was
                  // listed, so its content is elsewhere and nothing was erased
    AlreadyErased,  // a later entry of a file this run has already erased: nothing to do
    NoFile,         // the entry named no file when it was listed, and names none now
    NotKept,        // deleted, but read back past the cache the disk did not hold what was
                    // written, so the old content may still be on it
    InlineData,     // deleted, but the file system kept the data inside its own records,
                    // written through its journal
    Remote,         // deleted, but the data is kept by another machine or program
    WrittenMeanwhile,  // deleted, but another program wrote to it during the erasure
    FolderSync,        // erased, but the folder could not be synced: the name may come back
    Shortened,  // deleted, but it was shortened after it was listed: what was cut off is not
                // the file's any more, and was not overwritten

    // Erased, but a write, flush or sync on the same file system failed earlier in the run:
    // nothing written to it since can be trusted.
    DiskFailing,
    // Deleted, but what was written could not be read back past the cache (the cache could not
    // be dropped, or the device refused every direct read).
    NotReadBack,
    // Deleted, but a user-space file system that does not tell where it keeps its data (bindfs,
    // mergerfs) holds it.
    KeeperUnknown,
};

struct EraseResult {
    EraseResult(EraseStep step_ = EraseStep::Done, int error_ = 0, std::string hidden = {})
        : step(step_), error(error_), hiddenName(std::move(hidden)) {}

    EraseStep step = EraseStep::Done;
    int error = 0;  // errno of the call that failed; 0 for a refusal that made no call fail
    // Where the file was left under a hidden name of ours when its own could not be given back.
    std::string hiddenName;

    // Nothing of the file is left: it counts as erased.
    bool erased() const { return step == EraseStep::Done; }
    // Something a person must be told of. A second entry of a file already erased is not.
    bool failed() const { return step != EraseStep::Done && step != EraseStep::AlreadyErased; }
};

const char* stepName(EraseStep step);

// One plain sentence that tells a person what happened to the file and why, with the system's
// own error text where a call failed.
std::string describe(const EraseResult& result);

// Which file a path named: its device and inode number, and what tells one life of that inode
// number from the next, since a file system hands a freed number to the next new file: the
// birth time, and the generation, where the file system gives them (0 where it does not).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t birthSeconds = 0;
    uint32_t birthNanoseconds = 0;
    uint32_t generation = 0;
    bool hasBirth = false;
    bool hasGeneration = false;
    // When the content last changed, and its size: what tells lives apart where the file system
    // gives neither birth time nor generation, and what still names a FUSE file whose server
    // hands out another number once the kernel forgot it.
    int64_t modifiedSeconds = 0;
    uint32_t modifiedNanoseconds = 0;
    int64_t size = 0;

    // Neither birth time nor generation to tell one life of the number from the next.
    bool livesUntold() const { return !hasBirth && !hasGeneration; }
    bool sameContent(const FileIdentity& other) const {
        return modifiedSeconds == other.modifiedSeconds &&
               modifiedNanoseconds == other.modifiedNanoseconds && size == other.size;
    }

    // The same inode number on the same device; the file itself when its lives also agree.
    bool sameNumber(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool sameLife(const FileIdentity& other) const {
        if (hasBirth && other.hasBirth &&
            (birthSeconds != other.birthSeconds || birthNanoseconds != other.birthNanoseconds))
            return false;
        return !(hasGeneration && other.hasGeneration && generation != other.generation);
    }
    bool operator==(const FileIdentity& other) const {
        return sameNumber(other) && sameLife(other);
    }
    // Orders by number alone: two lives of one number are kept apart by ==, never by order,
    // so an entry waits behind any other of the same number, which is safe.
    bool operator<(const FileIdentity& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};

// An entry as the erasure takes it: the path's bytes, and the file it named when it was listed
// (nothing when it named no file then). Only that file is ever erased under the path.
struct ListedFile {
    std::string path;
    std::optional<FileIdentity> identity;
    int64_t size = -1;  // bytes the file held when listed; -1 when unknown
};

// Looks at the path now, without following a final symbolic link, and records which file it
// names (nothing when it names none, or cannot be looked at).
ListedFile listFile(std::string path, Posix& sys = activePosix());

// How far the erasure of one file has come, for a person to see. Written by the thread that
// erases, read by any.
struct EraseProgress {
    std::atomic<int64_t> size{0};     // bytes of data the file holds, once it is open
    std::atomic<int64_t> written{0};  // bytes overwritten so far
    // Set when the run is stopped: a file not yet opened for writing is then left untouched,
    // with NotStarted.
    const std::atomic<bool>* stop = nullptr;
    // Where a run syncs folders on a thread of its own: the deletion's folder is handed over
    // there, and the outcome waits for `folderSync` before it is told. Without one, the folder
    // is synced before eraseFile returns.
    FolderSyncQueue* folderSyncs = nullptr;
    FolderSyncState folderSync;
    // Called when the process is out of descriptors once the file is overwritten: waits until
    // one may be free (another file of the run finished) and says whether to try again.
    std::function<bool()> waitForDescriptors;
};

// Erases the regular file at an absolute path: overwrites its data once with pseudo-random
// bytes and syncs it, then cuts it to zero length, closes it, opens it and cuts it again,
// closes it and deletes the name.
//
// The folder is opened once, following the path as it stands then; every later step works
// inside that folder, so nothing swapped into the path afterwards can redirect it. No call
// follows a symbolic link, and the file must stay the one first looked at, up to the
// deletion. The file found must be the one the entry was listed with: a file swapped into the
// path since is refused before anything is written. Files of the kernel's own file systems and
// files another program has open are refused likewise. Every failure stops at once and is
// returned, never thrown; a file that failed before the deletion is left in place. Success is
// reported only once the listed name is gone.
EraseResult eraseFile(const ListedFile& entry, Posix& sys = activePosix(),
                      EraseProgress* progress = nullptr);

}  // namespace core
