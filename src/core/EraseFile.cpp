#include "EraseFile.h"

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "FileSystem.h"
#include "RandomStream.h"

namespace core {
namespace {

// Never follow a link, never block on a FIFO, never become a controlling terminal.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr off_t kChunk = 1 << 20;

EraseResult fail(EraseStep step, int error) { return {step, error}; }

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

FileIdentity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool readOnly(const struct stat& st) { return (st.st_mode & 0222) == 0; }

off_t roundUp(off_t value, off_t block) { return (value + block - 1) / block * block; }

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
    // Linux releases the descriptor even when close fails, so it is never closed twice.
    int close() { return m_sys.close(std::exchange(m_fd, -1)); }

private:
    Posix& m_sys;
    int m_fd;
};

// Writes pseudo-random bytes over [from, to), looping over short writes.
// Returns 0, or the errno of the write that failed.
int writeRandom(Posix& sys, int fd, off_t from, off_t to, RandomStream& random,
                std::vector<unsigned char>& buffer, EraseProgress* progress) {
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
                   std::vector<unsigned char>& buffer, EraseProgress* progress) {
    if (from < size)
        if (int error = writeRandom(sys, fd, from, std::min(to, size), random, buffer, progress))
            return error;
    if (to > size) {
        const int error = writeRandom(sys, fd, std::max(from, size), to, random, buffer, nullptr);
        if (error && !noRoomError(error)) return error;
    }
    return 0;
}

// Where the file system has no extent map: overwrites the data up to the size rounded to whole
// blocks, so that the slack of the last block goes too. Holes of a sparse file hold no data and
// are skipped: writing them would make the file take its full size on disk.
int overwriteData(Posix& sys, int fd, const struct stat& st, RandomStream& random,
                  std::vector<unsigned char>& buffer, EraseProgress* progress) {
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
        if (int error = overwriteRange(sys, fd, data, stop, size, random, buffer, progress))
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
              EraseProgress* progress) {
    if (st.st_size <= 0 && st.st_blocks == 0) return 0;  // owns no block at all
    const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    RandomStream& random = threadRandom();
    std::vector<unsigned char> buffer(
        size_t(std::clamp(roundUp(st.st_size, block), block, kChunk)));
    int error = 0;
    before = readExtents(
        sys, fd, true,
        [&](const Extent& extent) {
            return overwriteRange(sys, fd, off_t(extent.logical),
                                  off_t(extent.logical + extent.length), st.st_size, random, buffer,
                                  progress);
        },
        &error);
    if (error) return error;
    if (before.known) return 0;
    if (progress) progress->written = 0;  // it starts again over the data
    return overwriteData(sys, fd, st, random, buffer, progress);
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

// Opens the name inside the pinned folder and checks that it is still the file inspected at
// the start.
EraseResult openSame(Posix& sys, int folder, const char* name, int flags, const struct stat& seen,
                     int& fd, struct stat& now) {
    fd = sys.openat(folder, name, flags | kOpenFlags);
    if (fd < 0) return fail(EraseStep::Open, errno);
    if (sys.fstat(fd, &now) != 0) return fail(EraseStep::Inspect, errno);
    if (!S_ISREG(now.st_mode) || !sameFile(now, seen)) return fail(EraseStep::Replaced, 0);
    if (readOnly(now)) return fail(EraseStep::ReadOnly, EACCES);
    return {};
}

// Looks at the name without following it and says whether it may be erased: it must be the
// file that was listed.
EraseResult inspect(Posix& sys, int folder, const char* name,
                    const std::optional<FileIdentity>& listed, struct stat& seen) {
    if (sys.fstatat(folder, name, &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EraseResult{EraseStep::AlreadyGone, 0}
                               : fail(EraseStep::Inspect, errno);
    if (!listed || !(identityOf(seen) == *listed)) return fail(EraseStep::NotListed, 0);
    if (S_ISLNK(seen.st_mode)) return fail(EraseStep::SymbolicLink, 0);
    if (!S_ISREG(seen.st_mode)) return fail(EraseStep::NotRegular, 0);
    if (readOnly(seen)) return fail(EraseStep::ReadOnly, EACCES);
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

// The listed name is gone once the file held open has fewer links than when it was opened.
EraseResult nameGone(Posix& sys, int fd, const struct stat& held) {
    struct stat now;
    if (sys.fstat(fd, &now) != 0) return fail(EraseStep::Inspect, errno);
    return now.st_nlink < held.st_nlink ? EraseResult{} : fail(EraseStep::NameRemains, 0);
}

// renameat2 flags this file system does not take: the name is then deleted where it stands.
bool cannotRename(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Moves the name aside to a fresh name in the same folder that nothing else uses. Returns 0 and
// the new name, or the errno of the failing call.
int moveAside(Posix& sys, int folder, const char* name, std::string& aside) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        unsigned char bytes[8];
        threadRandom().fill(bytes, sizeof bytes);
        char text[32];
        std::snprintf(text, sizeof text, ".tfe-%02x%02x%02x%02x%02x%02x%02x%02x", bytes[0],
                      bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
        if (sys.renameat2(folder, name, folder, text, RENAME_NOREPLACE) == 0) {
            aside = text;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// Deletes the listed name, which must still stand for the file held open as `fd`. Linux cannot
// delete a file by its descriptor, so a name is always what goes: the name is first moved aside
// to a fresh one, checked there, and deleted there, so that a file swapped into the listed name
// meanwhile meets no deletion. What remains of the race (a swap at the fresh name) is caught by
// the link count of the file held open: success only once its listed name is really gone.
EraseResult removeName(Posix& sys, int folder, const char* name, int fd, const struct stat& held) {
    struct stat found;
    if (sys.fstatat(folder, name, &found, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? nameGone(sys, fd, held) : fail(EraseStep::Unlink, errno);
    if (!sameFile(found, held)) return fail(EraseStep::Replaced, 0);

    std::string aside;
    const char* target = name;
    if (const int error = moveAside(sys, folder, name, aside)) {
        if (error == ENOENT) return nameGone(sys, fd, held);
        if (!cannotRename(error)) return fail(EraseStep::Unlink, error);
    } else {
        target = aside.c_str();
        if (sys.fstatat(folder, target, &found, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? nameGone(sys, fd, held) : fail(EraseStep::Unlink, errno);
        if (!sameFile(found, held)) {
            // Another file was swapped in just before the move: it gets its name back.
            sys.renameat2(folder, target, folder, name, RENAME_NOREPLACE);
            return fail(EraseStep::Replaced, 0);
        }
    }
    if (sys.unlinkat(folder, target, 0) != 0 && errno != ENOENT) {
        const int error = errno;
        if (target != name) sys.renameat2(folder, target, folder, name, RENAME_NOREPLACE);
        return fail(EraseStep::Unlink, error);
    }
    const EraseResult result = nameGone(sys, fd, held);
    // Still there under the fresh name (a deletion that did not delete): its own name back.
    if (result.step == EraseStep::NameRemains && target != name &&
        sys.fstatat(folder, target, &found, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(found, held))
        sys.renameat2(folder, target, folder, name, RENAME_NOREPLACE);
    return result;
}

}  // namespace

const char* stepName(EraseStep step) {
    switch (step) {
        case EraseStep::Done:
            return "done";
        case EraseStep::AlreadyGone:
            return "already gone";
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
            return "no file";
        case EraseStep::NotKept:
            return "not kept by the disk";
        case EraseStep::InlineData:
            return "inline data";
        case EraseStep::Remote:
            return "remote file system";
        case EraseStep::WrittenMeanwhile:
            return "written meanwhile";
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
        case EraseStep::AlreadyGone:
            return "Already gone.";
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
            return "Another file took its name during the erasure; that file was left alone.";
        case EraseStep::Overwrite:
            return failed("overwrite it");
        case EraseStep::Sync:
            return failed("write it to the disk");
        case EraseStep::Truncate:
            return failed("cut it to zero length");
        case EraseStep::Close:
            return failed("close it");
        case EraseStep::Unlink:
            return "Could not delete it: " + why +
                   ". Its content is destroyed, but the empty file is left in place.";
        case EraseStep::NameRemains:
            return "Its content is destroyed, but its name was not deleted: another program "
                   "moved or replaced it during the deletion.";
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
            return "Already erased: it was listed before in this run.";
        case EraseStep::NoFile:
            return "No file at this path: nothing was erased.";
        case EraseStep::NotKept:
        case EraseStep::InlineData:
        case EraseStep::Remote:
        case EraseStep::WrittenMeanwhile:
            return std::string("Deleted, but not erased: ") + stepName(result.step) + ".";
    }
    return "Not erased.";
}

ListedFile listFile(std::string path, Posix& sys) {
    ListedFile entry{std::move(path), std::nullopt};
    struct stat st;
    if (entry.path.find('\0') == std::string::npos &&
        sys.fstatat(AT_FDCWD, entry.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        entry.identity = identityOf(st);
    return entry;
}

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
    // the file found in it must be the one listed, wherever the path leads now.
    Descriptor folder(sys, sys.open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return fail(EraseStep::Folder, errno);
    struct stat seen;
    EraseResult result = inspect(sys, folder.get(), name, entry.identity, seen);
    if (result.step != EraseStep::Done) return result;
    // Checked on the folder before the file is opened (opening some kernel files acts), and
    // on the file after (a file can be mounted over another).
    result = checkFileSystem(sys, folder.get());
    if (result.step != EraseStep::Done) return result;

    // The last moment a stopped run can leave the file alone: nothing of it has changed yet.
    if (progress && progress->stop && progress->stop->load()) return fail(EraseStep::NotStarted, 0);
    int fd = -1;
    struct stat now;
    result = openSame(sys, folder.get(), name, O_RDWR, seen, fd, now);
    Descriptor first(sys, fd);
    if (result.step != EraseStep::Done) return result;
    int64_t type = 0;
    result = checkFileSystem(sys, first.get(), &type);
    if (result.step != EraseStep::Done) return result;
    if (openElsewhere(sys, first.get())) return fail(EraseStep::InUse, EBUSY);

    ExtentSummary before;
    if (progress) progress->size = now.st_size;
    if (int error = overwrite(sys, first.get(), now, before, progress))
        return fail(EraseStep::Overwrite, error);
    if (int error = syncData(sys, first.get())) return fail(EraseStep::Sync, error);
    const bool ownedBlocks = now.st_size > 0 || now.st_blocks > 0;
    const bool inPlace = !ownedBlocks || rewroteInPlace(rewriteOf(type), before,
                                                        readExtents(sys, first.get(), false));
    const bool journalled = ownedBlocks && journalsData(sys, first.get(), type, now.st_dev);
    if (sys.ftruncate(first.get(), 0) != 0) return fail(EraseStep::Truncate, errno);
    if (first.close() != 0) return fail(EraseStep::Close, errno);

    // The second open is held across the deletion: its link count tells whether the name that
    // went was this file's.
    result = openSame(sys, folder.get(), name, O_WRONLY, seen, fd, now);
    Descriptor second(sys, fd);
    if (result.step != EraseStep::Done) return result;
    if (sys.ftruncate(second.get(), 0) != 0) return fail(EraseStep::Truncate, errno);
    result = removeName(sys, folder.get(), name, second.get(), now);
    if (result.step != EraseStep::Done) return result;
    if (second.close() != 0) return fail(EraseStep::Close, errno);
    if (journalled) return fail(EraseStep::InJournal, 0);
    return inPlace ? EraseResult{} : fail(EraseStep::NotInPlace, 0);
}

}  // namespace core
