#pragma once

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
    InUse,     // another program has it open: nothing was written
    Replaced,  // the name came to stand for another file in the middle of the work
    Overwrite,
    Sync,
    Truncate,
    Close,
    Unlink,
    NotInPlace,  // cut and deleted, but the file system wrote the new data to new blocks, so
                 // the old content may still be on the disk
};

struct EraseResult {
    EraseStep step = EraseStep::Done;
    int error = 0;  // errno of the call that failed; 0 for a refusal that made no call fail

    bool erased() const { return step == EraseStep::Done || step == EraseStep::AlreadyGone; }
};

const char* stepName(EraseStep step);

// One plain sentence that tells a person what happened to the file and why, with the system's
// own error text where a call failed.
std::string describe(const EraseResult& result);

// Erases the regular file at an absolute path: overwrites its data once with pseudo-random
// bytes and syncs it, then cuts it to zero length, closes it, opens it and cuts it again,
// closes it and deletes the name.
//
// The folder is opened once, following the path as it stands then; every later step works
// inside that folder, so nothing swapped into the path afterwards can redirect it. No call
// follows a symbolic link, and the file must stay the one first looked at, up to the
// deletion. Files of the kernel's own file systems and files another program has open are
// refused before anything is written. Every failure stops at once and is returned, never
// thrown; a file that failed before the deletion is left in place.
EraseResult eraseFile(const std::string& path, Posix& sys = activePosix());

}  // namespace core
