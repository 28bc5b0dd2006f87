#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Outcome.h"
#include "Posix.h"

namespace core {

// Which file a path named: its device and inode number, and what tells one life of that inode
// number from the next, since a file system hands a freed number to the next new file: the
// birth time, and the generation, where the file system gives them (0 where it does not).
// (The members go from the widest to the narrowest, so that no padding comes between them: a
// list keeps one for each of its files, and a run one for each file it deleted.)
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t birthSeconds = 0;
    // When the content last changed, and its size. They bind nothing on their own, since whoever
    // may write a file can give them to another: beside a birth time they still name a FUSE
    // file whose server hands out another number once the kernel forgot it.
    int64_t modifiedSeconds = 0;
    int64_t size = 0;
    uint32_t birthNanoseconds = 0;
    uint32_t modifiedNanoseconds = 0;
    uint32_t generation = 0;
    bool hasBirth = false;
    bool hasGeneration = false;

    // Neither birth time nor generation to tell one life of the number from the next: the file
    // is then held from its listing (HeldFile).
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

// The listed file itself, held since it was listed, where its file system tells no life of an
// inode number from the next (FUSE, NFS): an O_PATH descriptor reads nothing, but keeps the
// kernel's inode, so that its number is handed to no other file while held and a FUSE server
// cannot renumber it. With it, the numbers of the folders from the file's folder up to the
// root as they were, to catch a folder swapped or moved into the path. The descriptor is closed
// when the last entry holding it goes.
struct HeldFile {
    HeldFile() = default;
    ~HeldFile();  // closes it, and gives its place in the budget back
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    int fd = -1;  // set by listFile alone, which took a place in the budget for it
    // Shared by the files of one folder listed one after another.
    std::shared_ptr<const std::vector<std::pair<dev_t, ino_t>>> folders;
};

// An entry as the erasure takes it: the path's bytes, and the file it named when it was listed
// (nothing when it named no file then). Only that file is ever erased under the path.
struct ListedFile {
    std::string path;
    std::optional<FileIdentity> identity;
    int64_t size = -1;  // bytes the file held when listed; -1 when unknown
    // Where the identity tells no lives apart: the file held since listing. Without it such an
    // entry is refused (CannotTell), as nothing else binds it that a user could not forge.
    std::shared_ptr<const HeldFile> held{};
    // Where those bytes lay on the device (blocksDigest): a file whose listed blocks were freed
    // or moved since left what it held then behind. 0 where that cannot be told.
    uint64_t blocks = 0;
    // Where that was not told: its change time and when it was listed, in nanoseconds, to tell
    // at its turn whether it was written since. Only a listing made a step of the file system's
    // clock after its last change can tell (FUSE servers of FAT-family disks keep whole seconds
    // or 2 s): a write within the same step leaves the times as they were.
    int64_t changed = 0;
    int64_t listedAt = 0;  // 0 where the clock could not be read
    // Also there: a digest of its first and last pieces as read through the file itself (see
    // contentSample), which tells whether what is opened at its turn holds what was listed,
    // and whether a change of its change time alone touched its data. 0 where not read.
    uint64_t contentSample = 0;
    // Where the listing could not look at the file at all for want of memory (ENOMEM): its turn
    // tells that, and leaves it as it is.
    int listError = 0;
};

// How many listed files may be held open at once: all the limit on open files (RLIMIT_NOFILE)
// but kKeptBack, which is the erasure's own (up to 64 workers with a few descriptors each, the
// folders waiting for their sync, a descriptor per file system in the run) and the rest of the
// program's; and at least a quarter of it (256 of the usual 1024). Past it, an entry is not held.
constexpr uint64_t kKeptBack = 4096;
size_t heldFileBudget();
// The same for a given limit.
size_t heldFileBudgetFor(uint64_t limit);
// Whether the entry needed holding from its listing and is not held (the budget was spent): it
// will be refused at its turn, unchanged.
inline bool unheld(const ListedFile& entry) {
    return entry.identity && entry.identity->livesUntold() && (!entry.held || entry.held->fd < 0);
}
// What a person is told once, before a run, of `count` such entries.
std::string unheldNotice(size_t count);
// Raises the limit on open files (its soft value) as far as the hard one lets it, up to
// kMostOpenFiles: a FUSE or network disk's files are each held open from their listing, and the
// usual soft limit of 1024 holds a few hundred. Returns the limit now, 0 where it cannot be read.
constexpr uint64_t kMostOpenFiles = 1 << 20;
uint64_t raiseOpenFileLimit();
// How many are held now.
size_t heldFiles();
// Sets the budget, for tests; nothing goes back to a quarter of the limit.
void setHeldFileBudget(std::optional<size_t> budget);

// Looks at the path now, without following a final symbolic link, and records which file it
// names (nothing when it names none, or cannot be looked at). Where that file system tells no
// lives apart, the file is held too, within the budget.
ListedFile listFile(std::string path, Posix& sys = activePosix());

// How far the erasure of one file has come, for a person to see. Written by the thread that
// erases, read by any.
struct EraseProgress {
    std::atomic<int64_t> size{0};      // bytes of data the file holds, once it is open
    std::atomic<int64_t> written{0};   // bytes overwritten so far
    std::atomic<bool> touched{false};  // set just before anything of the file is changed
};

// What a run lends each of its erasures. Without one, an erasure runs on its own: never
// stopped, never held back, and it syncs its folder itself.
class EraseRun {
public:
    virtual ~EraseRun() = default;
    // Whether the run was stopped: a file not yet written to is then left as it is.
    virtual bool stopped() = 0;
    // The file is open and its size now known, nothing written yet. False when it has grown
    // past the room the run has left: the erasure then leaves it untouched (Deferred), to be
    // tried again once there is room.
    virtual bool admit(int64_t size) = 0;
    // Called once, just before the first byte of the file is written.
    virtual void touching() = 0;
    // Out of descriptors: waits until one may be free. True to try again, false to give up.
    // Once the file's content is destroyed (`destroyed`) the wait is long, and a stop does not
    // shorten it: the file is finished, or told as left emptied.
    virtual bool waitForDescriptors(bool destroyed) = 0;
    // The call that waited for a descriptor got one, or gave up: a later wait is a new one.
    virtual void descriptorWaitOver() {}
    // As a file starts, with its pinned folder (`readable` where opened for reading): the first
    // file of a file system lets the run watch that file system's writes from then on.
    virtual void enterFileSystem(int folder, bool readable, dev_t device) = 0;
    // Takes over the open folder of a deletion, to be synced with others, and holds the
    // outcome back until then. False when it will not: the erasure syncs it itself.
    virtual bool handOverFolder(int folder, bool readable, dev_t device, ino_t inode) = 0;
    // What the run learned of a file system: that it refuses RENAME_NOREPLACE, so that later
    // files there are moved aside by the checked plain rename at once, sparing a request each.
    virtual bool refusesNoReplace(dev_t) { return false; }
    virtual void noteRefusesNoReplace(dev_t) {}
};

// Whether a call failed for want of a descriptor (this process's or the system's), which a
// wait may mend.
inline bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// Erases the regular file at an absolute path: overwrites its data once with pseudo-random
// bytes and syncs it, then cuts it to zero length, closes it, opens it and cuts it again,
// closes it and deletes the name.
//
// The folder is opened once, following the path as it stands then; every later step works
// inside that folder, so nothing swapped into the path afterwards can redirect it. No call
// follows a symbolic link, and the file must stay the one first looked at, up to the
// deletion. The file found must be the one the entry was listed with: a file swapped into the
// path since is refused before anything is written. Where the file system tells no lives of an
// inode number apart, it must be the file held since listing, in the folders it was listed in;
// where that cannot be told, it is refused (CannotTell), never erased on its time and size. Files
// of the kernel's own file systems and files another program has open are refused likewise. Every
// failure stops at once and is returned, never thrown; a file that failed before the deletion is
// left in place. Success is reported only once the listed name is gone.
EraseResult eraseFile(const ListedFile& entry, Posix& sys = activePosix(),
                      EraseProgress* progress = nullptr, EraseRun* run = nullptr);

}  // namespace core
