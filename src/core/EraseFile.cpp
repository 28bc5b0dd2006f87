#include "EraseFile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Deletion.h"
#include "FileSystem.h"
#include "FolderSync.h"
#include "RandomStream.h"
#include "ReadBack.h"

namespace core {
namespace {

// Never follow a link, never block on a FIFO, never become a controlling terminal.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr off_t kChunk = 1 << 20;

EraseResult fail(EraseStep step, int error) { return {step, error}; }

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool readOnly(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// What statx told, as the rest of the erasure reads it, and which life of the inode it is.
struct Looked {
    struct stat st {};
    FileIdentity identity;
};

Looked lookedAt(const struct statx& sx) {
    Looked looked;
    looked.st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    looked.st.st_ino = sx.stx_ino;
    looked.st.st_mode = sx.stx_mode;
    looked.st.st_nlink = sx.stx_nlink;
    looked.st.st_uid = sx.stx_uid;
    looked.st.st_size = off_t(sx.stx_size);
    looked.st.st_blocks = blkcnt_t(sx.stx_blocks);
    looked.st.st_blksize = blksize_t(sx.stx_blksize);
    looked.identity.device = looked.st.st_dev;
    looked.identity.inode = looked.st.st_ino;
    looked.identity.modifiedSeconds = sx.stx_mtime.tv_sec;
    looked.identity.modifiedNanoseconds = sx.stx_mtime.tv_nsec;
    looked.identity.size = int64_t(sx.stx_size);
    if (sx.stx_mask & STATX_BTIME) {
        looked.identity.hasBirth = true;
        looked.identity.birthSeconds = sx.stx_btime.tv_sec;
        looked.identity.birthNanoseconds = sx.stx_btime.tv_nsec;
    }
    return looked;
}

// statx of a name in a folder, or of an open file (empty name); errno on failure.
bool look(Posix& sys, int dirfd, const char* name, Looked& looked) {
    struct statx sx;
    const int flags = *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
    if (sys.statx(dirfd, name, flags, kStatxMask, &sx) != 0) return false;
    looked = lookedAt(sx);
    return true;
}

// The open file's generation, where the file system keeps one.
void readGeneration(Posix& sys, int fd, FileIdentity& identity) {
    int version = 0;
    identity.hasGeneration = sys.getVersion(fd, &version) == 0;
    identity.generation = uint32_t(version);
}

// Sizes near the limit of off_t: rounding up must not wrap. Where it would, the value stays as
// it is, as no write can reach past it anyway.
off_t roundUp(off_t value, off_t block) {
    const off_t rest = value % block;
    off_t rounded;
    if (rest == 0 || __builtin_add_overflow(value, block - rest, &rounded)) return value;
    return rounded;
}

// The end of an extent as an offset, which a corrupt or huge map must not wrap.
off_t endOf(uint64_t logical, uint64_t length) {
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<off_t>::max());
    return off_t(logical >= kMax || length > kMax - logical ? kMax : logical + length);
}

// Each worker's own stream, seeded once per thread, not once per file.
RandomStream& threadRandom() {
    thread_local RandomStream random;
    return random;
}

// Splits an absolute path into its folder and the last name in it.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
    const auto slash = path.find_last_of('/');
    folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    name = path.substr(slash + 1);
}

// Owns a descriptor so that every early return closes it; close() is for the checked close.
class Descriptor {
public:
    Descriptor(Posix& sys, int fd) : m_sys(sys), m_fd(fd) {}
    ~Descriptor() {
        if (m_fd < 0) return;
        const int saved = errno;
        m_sys.close(m_fd);
        errno = saved;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    // Linux releases the descriptor even when close fails, so it is never closed twice.
    int close() { return m_sys.close(std::exchange(m_fd, -1)); }

private:
    Posix& m_sys;
    int m_fd;
};

// Writes pseudo-random bytes over [from, to), looping over short writes.
// Returns 0, or the errno of the write that failed.
// Each piece written whole is noted in `sample`, to be read back once synced.
int writeRandom(Posix& sys, int fd, off_t from, off_t to, RandomStream& random,
                std::vector<unsigned char>& buffer, EraseProgress* progress,
                WrittenSample& sample) {
    while (from < to) {
        const size_t size = size_t(std::min<off_t>(off_t(buffer.size()), to - from));
        random.fill(buffer.data(), size);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = sys.pwrite(fd, buffer.data() + done, size - done, from + off_t(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) return ENOSPC;  // no progress at all: the device is full
            done += size_t(n);
        }
        sample.add(from, buffer.data(), size, from + off_t(size) >= to);
        if (off_t(size) == kChunk) sys.startWriteback(fd, from, off_t(size));  // a hint only
        if (progress) progress->written += int64_t(size);
        from += off_t(size);
    }
    return 0;
}

bool noRoomError(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

// Finds the next stretch of data at or after pos, [data, hole). Returns 0, ENXIO when only
// holes are left, or the errno of the call that failed.
int nextData(Posix& sys, int fd, off_t pos, off_t size, bool dense, off_t& data, off_t& hole) {
    data = pos;
    hole = size;
    if (dense) return 0;
    const off_t found = sys.lseek(fd, pos, SEEK_DATA);
    if (found < 0) return errno == EINVAL || errno == EOPNOTSUPP ? 0 : errno;  // no hole support
    data = found;
    hole = sys.lseek(fd, found, SEEK_HOLE);
    return hole < 0 ? errno : 0;
}

// Writes [from, to): the part within the file's size must land; the slack past the end is
// worth a try, but a full disk there is no failure. Returns 0 or the errno of the failing call.
int overwriteRange(Posix& sys, int fd, off_t from, off_t to, off_t size, RandomStream& random,
                   std::vector<unsigned char>& buffer, EraseProgress* progress,
                   WrittenSample& sample) {
    if (from < size)
        if (int error = writeRandom(sys, fd, from, std::min(to, size), random, buffer, progress,
                                    sample))
            return error;
    if (to > size) {
        const int error =
            writeRandom(sys, fd, std::max(from, size), to, random, buffer, nullptr, sample);
        if (error && !noRoomError(error)) return error;
    }
    return 0;
}

// Where the file system has no extent map: overwrites the data up to the size rounded to whole
// blocks, so that the slack of the last block goes too. Holes of a sparse file hold no data and
// are skipped: writing them would make the file take its full size on disk.
int overwriteData(Posix& sys, int fd, const struct stat& st, RandomStream& random,
                  std::vector<unsigned char>& buffer, EraseProgress* progress,
                  WrittenSample& sample) {
    const off_t size = st.st_size;
    const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    const off_t end = roundUp(size, block);
    // A file with as many blocks as its size needs has no holes: no need to look for them.
    const bool dense = st.st_blocks * 512 >= end;
    for (off_t pos = 0; pos < size;) {
        off_t data, hole;
        if (int error = nextData(sys, fd, pos, size, dense, data, hole))
            return error == ENXIO ? 0 : error;
        const off_t stop = std::min(roundUp(hole, block), end);
        if (stop <= pos) break;
        if (int error =
                overwriteRange(sys, fd, data, stop, size, random, buffer, progress, sample))
            return error;
        pos = stop;
    }
    return 0;
}

// Overwrites once every block the file owns, as its extent map lists them: unwritten extents
// too (preallocated, or zeroed by a range), which read as zeros but still hold the old bytes
// on the device. Real holes own no blocks and are skipped. Where there is no extent map, the
// data the hole search finds is overwritten instead. `before` gets the map as it was before the
// overwrite. Returns 0 or the errno of the failing call.
int overwrite(Posix& sys, int fd, const struct stat& st, ExtentSummary& before,
              EraseProgress* progress, WrittenSample& sample) {
    if (st.st_size <= 0 && st.st_blocks == 0) return 0;  // owns no block at all
    const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    RandomStream& random = threadRandom();
    std::vector<unsigned char> buffer(
        size_t(std::clamp(roundUp(st.st_size, block), block, kChunk)));
    int error = 0;
    before = readExtents(
        sys, fd, true,
        [&](const Extent& extent) {
            return overwriteRange(sys, fd, endOf(extent.logical, 0),
                                  endOf(extent.logical, extent.length), st.st_size, random, buffer,
                                  progress, sample);
        },
        &error);
    if (error) return error;
    if (before.known) return 0;
    if (progress) progress->written = 0;  // it starts again over the data
    sample.restart();
    return overwriteData(sys, fd, st, random, buffer, progress, sample);
}

// fdatasync, or fsync where the file system has no fdatasync. Only "not supported" falls back:
// after a real failure a second sync may report success for data that never reached the disk.
int syncData(Posix& sys, int fd) {
    if (sys.fdatasync(fd) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    return sys.fsync(fd) == 0 ? 0 : errno;
}

// A lease that is held when someone else opens the file raises SIGIO, whose default action
// ends the program. The lease is let go at once, so the signal carries nothing we need.
bool ignoreLeaseBreaks() {
    struct sigaction current;
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        ::signal(SIGIO, SIG_IGN);
    return true;
}

// Opens the name inside the pinned folder and checks that it is still the file `expected`, in
// the same life: the number alone may have been handed to a new file since. Where the first
// open for writing makes a new inode of the same number (an overlay copies the file up), the
// life is not compared (`sameLife` false); the second open is then compared with the first.
EraseResult openSame(Posix& sys, int folder, const char* name, int flags, const Looked& expected,
                     bool sameLife, int& fd, Looked& now) {
    fd = sys.openat(folder, name, flags | kOpenFlags);
    if (fd < 0) return fail(EraseStep::Open, errno);
    if (!look(sys, fd, "", now)) return fail(EraseStep::Inspect, errno);
    if (!S_ISREG(now.st.st_mode) || !sameFile(now.st, expected.st) ||
        (sameLife && !now.identity.sameLife(expected.identity)))
        return fail(EraseStep::Replaced, 0);
    // The generation is read at the first open; at the second only where no birth time tells
    // the lives apart.
    if (expected.identity.hasGeneration &&
        (!expected.identity.hasBirth || (flags & O_ACCMODE) == O_RDWR)) {
        readGeneration(sys, fd, now.identity);
        if (sameLife && !now.identity.sameLife(expected.identity))
            return fail(EraseStep::Replaced, 0);
    }
    if (readOnly(now.st)) return fail(EraseStep::ReadOnly, EACCES);
    return {};
}

// Whether the file found is the one listed. Where nothing tells the lives of an inode number
// apart (FUSE, NFS), the content must not have changed since either. A FUSE server may give a
// file another number once the kernel forgot it (`numbersMayChange`): there the same content,
// birth and kind of file under the listed path name it.
bool isListed(const FileIdentity& found, const FileIdentity& listed, bool numbersMayChange) {
    if (found.device != listed.device || !found.sameLife(listed)) return false;
    if (found.inode != listed.inode && !(numbersMayChange && found.sameContent(listed)))
        return false;
    return !found.livesUntold() || !listed.livesUntold() || found.sameContent(listed);
}

// Looks at the name without following it and says whether it may be erased: it must be the
// file that was listed, in the life it had then.
EraseResult inspect(Posix& sys, int folder, const char* name,
                    const std::optional<FileIdentity>& listed, bool numbersMayChange,
                    Looked& seen) {
    if (!look(sys, folder, name, seen)) {
        if (errno != ENOENT) return fail(EraseStep::Inspect, errno);
        return fail(listed ? EraseStep::Gone : EraseStep::NoFile, 0);
    }
    if (!listed || !isListed(seen.identity, *listed, numbersMayChange))
        return fail(EraseStep::NotListed, 0);
    if (S_ISLNK(seen.st.st_mode)) return fail(EraseStep::SymbolicLink, 0);
    if (!S_ISREG(seen.st.st_mode)) return fail(EraseStep::NotRegular, 0);
    if (readOnly(seen.st)) return fail(EraseStep::ReadOnly, EACCES);
    // The generation can be read only from an open file: it is checked at the first open.
    seen.identity.generation = listed->generation;
    seen.identity.hasGeneration = listed->hasGeneration;
    return {};
}

// Refuses the kernel's own file systems; otherwise tells the file system's type.
EraseResult checkFileSystem(Posix& sys, int fd, int64_t* type = nullptr) {
    struct statfs fs;
    if (sys.fstatfs(fd, &fs) != 0) return fail(EraseStep::Inspect, errno);
    if (isKernelInterface(int64_t(fs.f_type))) return fail(EraseStep::KernelFile, 0);
    if (type) *type = int64_t(fs.f_type);
    return {};
}

// A write lease can be had only while no one else has the file open. Where the system cannot
// tell (not our file and no CAP_LEASE, a file system without leases) the answer is "no".
bool openElsewhere(Posix& sys, int fd) {
    static const bool quiet = ignoreLeaseBreaks();
    (void)quiet;
    if (sys.setLease(fd, F_WRLCK) == 0) {
        sys.setLease(fd, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

}  // namespace

const char* stepName(EraseStep step) {
    switch (step) {
        case EraseStep::Done:
            return "done";
        case EraseStep::BadPath:
            return "not an absolute path";
        case EraseStep::Folder:
            return "open folder";
        case EraseStep::Inspect:
            return "inspect";
        case EraseStep::SymbolicLink:
            return "symbolic link";
        case EraseStep::NotRegular:
            return "not a regular file";
        case EraseStep::ReadOnly:
            return "read-only";
        case EraseStep::KernelFile:
            return "kernel interface";
        case EraseStep::Open:
            return "open";
        case EraseStep::InUse:
            return "in use";
        case EraseStep::NotListed:
            return "not the listed file";
        case EraseStep::Replaced:
            return "replaced";
        case EraseStep::Overwrite:
            return "overwrite";
        case EraseStep::Sync:
            return "sync";
        case EraseStep::Truncate:
            return "truncate";
        case EraseStep::Close:
            return "close";
        case EraseStep::Unlink:
            return "unlink";
        case EraseStep::NameRemains:
            return "name remains";
        case EraseStep::NotInPlace:
            return "not overwritten in place";
        case EraseStep::InJournal:
            return "not overwritten in place (journal)";
        case EraseStep::NotStarted:
            return "not started";
        case EraseStep::Gone:
            return "gone";
        case EraseStep::AlreadyErased:
            return "already erased";
        case EraseStep::NoFile:
            return "named no file";
        case EraseStep::NotKept:
            return "not kept by the disk";
        case EraseStep::InlineData:
            return "not overwritten in place (inline data)";
        case EraseStep::Remote:
            return "kept elsewhere";
        case EraseStep::WrittenMeanwhile:
            return "written meanwhile";
        case EraseStep::FolderSync:
            return "sync folder";
        case EraseStep::Shortened:
            return "shortened since listed";
        case EraseStep::DiskFailing:
            return "disk failed during the run";
        case EraseStep::NotReadBack:
            return "not read back from the disk";
        case EraseStep::KeeperUnknown:
            return "kept by a file system that does not say where";
    }
    return "?";
}

std::string describe(const EraseResult& result) {
    // The sentences are English in every locale, and so is the system's error text inside them.
    static const locale_t english = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    const std::string why = !result.error ? ""
                            : english     ? ::strerror_l(result.error, english)
                                          : "error " + std::to_string(result.error);
    const auto failed = [&](const char* what) {
        return std::string("Could not ") + what + ": " + why + ". The file is left in place.";
    };
    switch (result.step) {
        case EraseStep::Done:
            return "Erased.";
        case EraseStep::BadPath:
            return "Not a full path to a file: nothing was touched.";
        case EraseStep::Folder:
            return "Could not open its folder: " + why + ". Nothing was changed.";
        case EraseStep::Inspect:
            return failed("look at it");
        case EraseStep::SymbolicLink:
            return "A symbolic link: neither the link nor the file it points to was touched.";
        case EraseStep::NotRegular:
            return "A folder, device, FIFO or socket: nothing was written.";
        case EraseStep::ReadOnly:
            return "Read-only: nobody may write it. Nothing was changed.";
        case EraseStep::KernelFile:
            return "Part of the system's kernel interface (/sys, /proc). Nothing was changed.";
        case EraseStep::Open:
            return failed("open it");
        case EraseStep::InUse:
            return "Open in another program. Nothing was changed.";
        case EraseStep::NotListed:
            return "Not the file that was listed: the path names another file now. Nothing was "
                   "changed; add it again to erase it.";
        case EraseStep::Replaced:
            return result.hiddenName.empty()
                       ? "Another file took its name during the erasure; that file was left "
                         "alone."
                       : "Another file took its name during the erasure; that file was left "
                         "alone, but could not be given its name back: it is in the same folder "
                         "under the hidden name " +
                             result.hiddenName + ".";
        case EraseStep::Overwrite:
            return failed("overwrite it");
        case EraseStep::Sync:
            return failed("write it to the disk");
        case EraseStep::Truncate:
            return failed("cut it to zero length");
        case EraseStep::Close:
            return failed("close it");
        case EraseStep::Unlink:
            return "Could not delete it: " + why + ". Its content is destroyed, but the empty " +
                   (result.hiddenName.empty()
                        ? std::string("file is left in place.")
                        : "file is left in its folder under the hidden name " +
                              result.hiddenName + ".");
        case EraseStep::NameRemains:
            return std::string("Its content is destroyed, but its name was not deleted: another "
                               "program moved or replaced it during the deletion.") +
                   (result.hiddenName.empty() ? ""
                                              : " The empty file is in its folder under the "
                                                "hidden name " +
                                                    result.hiddenName + ".");
        case EraseStep::NotInPlace:
            return "Deleted, but this file system writes changes to new blocks, so its old "
                   "content may still be on the disk.";
        case EraseStep::InJournal:
            return "Deleted, but this file system keeps a copy of the data in its journal "
                   "(ext4 data=journal), so its old content may still be on the disk.";
        case EraseStep::NotStarted:
            return "Not started: the run was stopped first. Nothing was changed.";
        case EraseStep::Gone:
            return "No longer at this path: it was moved or deleted after it was listed; "
                   "nothing was erased.";
        case EraseStep::AlreadyErased:
            return "Erased already, under an earlier entry of the list.";
        case EraseStep::NoFile:
            return "The entry named no file when it was listed, and names none now: nothing "
                   "was erased.";
        case EraseStep::NotKept:
            return std::string("Deleted, but the disk did not keep what was written over it") +
                   (why.empty() ? "" : " (" + why + ")") +
                   ", so its old content may still be on the disk.";
        case EraseStep::InlineData:
            return "Deleted, but this file system kept its data inside its own records, which "
                   "go through its journal (ext4 inline data), so its old content may still be "
                   "on the disk.";
        case EraseStep::Remote:
            return "Deleted, but its data is kept by another machine or program (a network or "
                   "user-space file system) that decides where it goes, so its old content may "
                   "still be there.";
        case EraseStep::WrittenMeanwhile:
            return "Deleted, but another program wrote to it during the erasure, and what it "
                   "wrote was not overwritten.";
        case EraseStep::Shortened:
            return "Deleted, but it was made shorter after it was listed: what was cut off then "
                   "is no longer part of the file and was not overwritten, so it may still be on "
                   "the disk.";
        case EraseStep::FolderSync:
            return "Its content is destroyed and its name deleted, but the folder could not be "
                   "written to the disk: " +
                   why + ". The name may come back after a power cut.";
        case EraseStep::DiskFailing:
            return "Its content was overwritten and its name deleted, but writing to this disk "
                   "failed earlier in this run (" +
                   why +
                   "), so nothing written to it since can be trusted: its name or its old "
                   "content may come back.";
        case EraseStep::NotReadBack:
            return std::string("Deleted, but what was written over it could not be read "
                               "back from the disk past the system's cache") +
                   (why.empty() ? "" : " (" + why + ")") +
                   ", so it is not known whether the disk kept it; its old content may still be "
                   "there.";
        case EraseStep::KeeperUnknown:
            return "Deleted, but this file system does not tell whether it keeps its data on "
                   "this computer (a user-space file system such as bindfs or mergerfs passes "
                   "it on to somewhere else), so its old content may still be there.";
    }
    return "Not erased.";
}

ListedFile listFile(std::string path, Posix& sys) {
    ListedFile entry{std::move(path), std::nullopt};
    Looked looked;
    if (entry.path.find('\0') != std::string::npos ||
        !look(sys, AT_FDCWD, entry.path.empty() ? "." : entry.path.c_str(), looked) ||
        entry.path.empty())
        return entry;
    entry.identity = looked.identity;
    entry.size = looked.st.st_size;
    if (!S_ISREG(looked.st.st_mode)) return entry;
    // The generation is read from an open file; one that cannot be opened has only its birth.
    const int fd = sys.open(entry.path.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0) return entry;
    Looked opened;
    if (look(sys, fd, "", opened) && sameFile(opened.st, looked.st))
        readGeneration(sys, fd, *entry.identity);
    sys.close(fd);
    return entry;
}

namespace {

// What is known once the data is overwritten and synced, which may keep a deleted file from
// counting as erased. The first that applies is told: a device that lost the writes first.
struct Doubts {
    int notKept = -1;  // errno (0: none) when the disk did not give back what was written
    // errno (0: none) when the disk could not be asked past the cache
    int notReadBack = -1;
    bool shortened = false;
    bool writtenMeanwhile = false;
    bool remote = false;
    bool keeperUnknown = false;  // a user-space file system that does not tell where data goes
    Journal journal = Journal::None;
    bool notInPlace = false;

    EraseResult verdict() const {
        if (notKept >= 0) return fail(EraseStep::NotKept, notKept);
        if (shortened) return fail(EraseStep::Shortened, 0);
        if (writtenMeanwhile) return fail(EraseStep::WrittenMeanwhile, 0);
        if (remote) return fail(EraseStep::Remote, 0);
        if (keeperUnknown) return fail(EraseStep::KeeperUnknown, 0);
        if (journal == Journal::Inline) return fail(EraseStep::InlineData, 0);
        if (journal == Journal::Data) return fail(EraseStep::InJournal, 0);
        if (notInPlace) return fail(EraseStep::NotInPlace, 0);
        // Last: what is known of where the data went says more than a read-back left unsure.
        if (notReadBack >= 0) return fail(EraseStep::NotReadBack, notReadBack);
        return {};
    }
};

// Overwrites the open file once, syncs it, reads a sample of it back from the device, and
// tells what may have kept the old content.
EraseResult overwriteAndCheck(Posix& sys, int fd, const Looked& now, int64_t type,
                              EraseProgress* progress, Doubts& doubts) {
    const bool ownedBlocks = now.st.st_size > 0 || now.st.st_blocks > 0;
    // Asked before the overwrite, which moves inline data out of the inode.
    if (ownedBlocks) doubts.journal = journalOf(sys, fd, type, now.st.st_dev, false);
    ExtentSummary before;
    WrittenSample sample(readBackUnit(sys, fd, now.st), threadRandom());
    if (progress) progress->size = now.st.st_size;
    if (int error = overwrite(sys, fd, now.st, before, progress, sample))
        return fail(EraseStep::Overwrite, error);
    if (int error = syncData(sys, fd)) return fail(EraseStep::Sync, error);
    // A FUSE driver of a block device reads it through the system's cache of that device, which
    // still holds what was written whether or not the disk kept it: that cache goes first. A
    // user may not open the device; any other failure leaves the read-back unsure.
    const Keeper keeper = keeperOf(sys, type, now.st.st_dev);
    int error = keeper.kind == Keeper::LocalDriver ? sys.dropDeviceCache(keeper.device) : 0;
    if (error && error != EACCES && error != EPERM) doubts.notReadBack = error;
    // The status flags of the descriptor as opened: only O_NONBLOCK of kOpenFlags is one.
    // A file system in memory alone has no disk to ask.
    const WrittenSample::Outcome readBack = memoryOnly(type)
                                                ? WrittenSample::Outcome::CannotTell
                                                : sample.check(sys, fd, O_NONBLOCK, error);
    if (readBack == WrittenSample::Outcome::NotKept) doubts.notKept = error;
    if (readBack == WrittenSample::Outcome::NotReadBack) doubts.notReadBack = error;
    if (!ownedBlocks) return {};
    if (before.inlined && (type & 0xffffffff) == EXT4_SUPER_MAGIC) doubts.journal = Journal::Inline;
    doubts.remote = keeper.kind == Keeper::Remote;
    doubts.keeperUnknown = keeper.kind == Keeper::Unknown;
    if (!rewroteInPlace(rewriteOf(type), before, readExtents(sys, fd, false))) {
        // New blocks because another program made the file longer, not because the file
        // system moved the data: say so.
        struct stat after;
        if (sys.fstat(fd, &after) == 0 && after.st_size > sample.end(now.st.st_size))
            doubts.writtenMeanwhile = true;
        else
            doubts.notInPlace = true;
    }
    return {};
}

}  // namespace

EraseResult eraseFile(const ListedFile& entry, Posix& sys, EraseProgress* progress) {
    const std::string& path = entry.path;
    // A relative name would resolve against whatever the working folder is.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return fail(EraseStep::BadPath, EINVAL);
    std::string folderPath, nameString;
    splitPath(path, folderPath, nameString);
    if (nameString.empty() || nameString == "." || nameString == "..")
        return fail(EraseStep::NotRegular, 0);  // names a folder
    const char* name = nameString.c_str();

    // Links in the folder path are followed once, now; from here on the folder is pinned, and
    // the file found in it must be the one listed, wherever the path leads now. It is opened
    // for reading where it may be, so that the deletion can be synced in it.
    bool readable = true;
    int folderFd = sys.open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0 && errno == EACCES) {
        readable = false;
        folderFd = sys.open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    Descriptor folder(sys, folderFd);
    if (folder.get() < 0) return fail(EraseStep::Folder, errno);
    struct stat folderStat;
    if (sys.fstat(folder.get(), &folderStat) != 0) return fail(EraseStep::Folder, errno);
    if (progress && progress->folderSyncs)
        progress->folderSyncs->enter(folder.get(), readable, folderStat.st_dev);
    // Checked on the folder before the file is opened (opening some kernel files acts), and
    // on the file after (a file can be mounted over another).
    int64_t folderType = 0;
    EraseResult result = checkFileSystem(sys, folder.get(), &folderType);
    if (result.step != EraseStep::Done) return result;
    Looked seen;
    result = inspect(sys, folder.get(), name, entry.identity, isUserSpace(folderType), seen);
    if (result.step != EraseStep::Done) return result;

    // The last moment a stopped run can leave the file alone: nothing of it has changed yet.
    if (progress && progress->stop && progress->stop->load()) return fail(EraseStep::NotStarted, 0);
    int fd = -1;
    Looked now;
    result = openSame(sys, folder.get(), name, O_RDWR, seen, !copiesUpOnWrite(folderType), fd, now);
    Descriptor first(sys, fd);
    if (result.step != EraseStep::Done) return result;
    int64_t type = 0;
    result = checkFileSystem(sys, first.get(), &type);
    if (result.step != EraseStep::Done) return result;
    if (openElsewhere(sys, first.get())) return fail(EraseStep::InUse, EBUSY);

    Doubts doubts;
    // Cut shorter since it was listed: the part cut off lies in free space, out of reach.
    doubts.shortened = entry.size >= 0 && now.st.st_size < entry.size;
    result = overwriteAndCheck(sys, first.get(), now, type, progress, doubts);
    if (result.step != EraseStep::Done) return result;
    if (sys.ftruncate(first.get(), 0) != 0) return fail(EraseStep::Truncate, errno);
    if (first.close() != 0) return fail(EraseStep::Close, errno);

    // The second open is held across the deletion: its link count tells whether the name that
    // went was this file's.
    const Looked opened = now;
    result = openSame(sys, folder.get(), name, O_WRONLY, opened, true, fd, now);
    // Its content is gone already: out of descriptors, it waits for one rather than fail, for
    // another file of the run to finish where there is one, else a little while.
    for (int tries = 0; result.step == EraseStep::Open &&
                        (result.error == EMFILE || result.error == ENFILE) && tries < 200;
         ++tries) {
        if (!progress || !progress->waitForDescriptors || !progress->waitForDescriptors())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        result = openSame(sys, folder.get(), name, O_WRONLY, opened, true, fd, now);
    }
    Descriptor second(sys, fd);
    if (result.step != EraseStep::Done) return result;
    if (sys.ftruncate(second.get(), 0) != 0) return fail(EraseStep::Truncate, errno);
    result = removeName(sys, folder.get(), name, second.get(), now.st, isUserSpace(type),
                        threadRandom());
    if (result.step != EraseStep::Done) return result;
    if (second.close() != 0) return fail(EraseStep::Close, errno);
    // Both names it had (its own and the hidden one) must stay gone after a power cut.
    if (progress && progress->folderSyncs) {
        progress->folderSync.pending = true;
        progress->folderSyncs->add(folder.release(), readable, folderStat.st_dev,
                                   folderStat.st_ino, &progress->folderSync);
        return doubts.verdict();
    }
    const int error = syncFolder(sys, folder.get(), readable);
    const EraseResult verdict = doubts.verdict();
    return error && verdict.erased() ? fail(EraseStep::FolderSync, error) : verdict;
}

}  // namespace core
