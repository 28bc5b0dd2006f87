#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "Posix.h"

namespace core {

// How erasing one file ended: done, or the step that stopped it.
enum class EraseStep {
    Done,          // overwritten, synced, cut to zero length twice and deleted
    AlreadyGone,   // nothing by that name in a folder that exists: nothing of it is left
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
    Gone,         // no longer at its path at its turn (moved or deleted after it was listed)
    AlreadyErased,     // a later entry of a file this run has already erased: not a failure
    NoFile,            // the entry named no file when it was listed, and nothing is there now
    NotKept,           // read back past the cache, the disk did not hold what was written
    InlineData,        // the data was kept inside the inode, through the journal; deleted
    Remote,            // on a network or user-space file system; deleted
    WrittenMeanwhile,  // another program wrote to it during the erasure; deleted
};

struct EraseResult {
    EraseStep step = EraseStep::Done;
    int error = 0;  // errno of the call that failed; 0 for a refusal that made no call fail
    std::string hiddenName{};  // where the file was left under a hidden name, if it was

    // The file counts as wiped.
    bool erased() const { return step == EraseStep::Done; }
    // Something a person must be told about: all but a wiped file and one wiped before.
    bool failed() const { return step != EraseStep::Done && step != EraseStep::AlreadyErased; }
};

const char* stepName(EraseStep step);

// One plain sentence that tells a person what happened to the file and why, with the system's
// own error text where a call failed.
std::string describe(const EraseResult& result);

// Which file a path named: the device and inode number that lstat gave.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator<(const FileIdentity& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};

// An entry as the erasure takes it: the path, and the file it named when it was listed
// (nothing when it named no file then). Only that file is ever erased under the path.
struct ListedFile {
    std::string path;  // the real bytes, which need not be UTF-8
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
