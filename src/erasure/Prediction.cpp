#include "Prediction.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "FileSystem.h"

namespace core {
namespace {

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Closes a descriptor when it goes.
struct Closing {
    Posix& sys;
    int fd;
    ~Closing() {
        if (fd >= 0) sys.close(fd);
    }
};

// Whether another program has the file open: a write lease is had only while nobody else has.
// Where the system cannot tell (not our file and no right to leases) nothing is said.
bool openElsewhere(Posix& sys, int fd) {
    if (sys.setLease(fd, F_WRLCK) == 0) {
        sys.setLease(fd, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

// The doubts the file system itself casts on an overwrite in place of this file.
EraseResult placeOf(Posix& sys, int fd, const struct stat& st, int64_t type) {
    EraseResult doubt;
    if (st.st_size == 0 && st.st_blocks == 0) return doubt;  // nothing to overwrite
    const ExtentSummary extents = readExtents(sys, fd, false);
    int error = 0;
    const Journal journal = journalOf(sys, fd, type, st.st_dev, extents.inlined, error);
    if (journal == Journal::Data) doubt = graver(doubt, {EraseStep::InJournal});
    if (journal == Journal::Inline) doubt = graver(doubt, {EraseStep::InlineData});
    if (journal == Journal::Unknown) doubt = graver(doubt, {EraseStep::JournalUnknown, error});
    const FileSystemFacts fileSystem = fileSystemOf(sys, type, st.st_dev);
    if (!fileSystem.known()) {
        EraseResult unknown{EraseStep::UnknownFileSystem};
        unknown.fileSystem = fileSystem.name;
        doubt = graver(doubt, unknown);
    }
    const Keeper keeper = fileSystem.keeper();
    if (keeper.kind == Keeper::Remote) doubt = graver(doubt, {EraseStep::Remote});
    if (keeper.kind == Keeper::Unknown) doubt = graver(doubt, {EraseStep::KeeperUnknown});
    // One that takes no direct read cannot show that its disk kept the overwrite.
    if (!fileSystem.memoryOnly() && fileSystem.row && !fileSystem.row->directRead)
        doubt = graver(doubt, {EraseStep::NoDirectRead});
    const Rewrite rewrite = fileSystem.rewrite();
    bool inPlace = rewrite == Rewrite::InPlace;
    if (rewrite == Rewrite::CopyOnWrite) {
        // Copy-on-write file systems overwrite in place only a file marked not to copy
        // (chattr +C), whose blocks no other file shares.
        int flags = 0;
        inPlace = sys.getFlags(fd, &flags) == 0 && (flags & FS_NOCOW_FL) && extents.known &&
                  !extents.inlined;
    }
    if (extents.known && extents.shared) inPlace = false;
    if (!inPlace) doubt = graver(doubt, {EraseStep::NotInPlace});
    return doubt;
}

}  // namespace

EraseResult predictErasure(const ListedFile& entry, Posix& sys) {
    const std::string& path = entry.path;
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return {EraseStep::BadPath, EINVAL};
    const size_t slash = path.find_last_of('/');
    const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {EraseStep::NotRegular};
    Closing folder{sys, sys.open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) folder.fd = sys.open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0) return {EraseStep::Folder, errno};
    struct statfs fs;
    if (sys.fstatfs(folder.fd, &fs) != 0) return {EraseStep::Inspect, errno};
    if (isKernelInterface(int64_t(fs.f_type))) return {EraseStep::KernelFile};

    // The path must still name the listed file, in the same life.
    const ListedFile now = listFile(path, sys);
    if (!now.identity) return {entry.identity ? EraseStep::Gone : EraseStep::NoFile};
    if (!entry.identity || !(*now.identity == *entry.identity)) return {EraseStep::NotListed};
    if (entry.identity->livesUntold() && (!entry.held || entry.held->fd < 0))
        return {EraseStep::CannotTell};
    struct stat st;
    if (sys.fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {EraseStep::Inspect, errno};
    if (S_ISLNK(st.st_mode)) return {EraseStep::SymbolicLink};
    if (!S_ISREG(st.st_mode)) return {EraseStep::NotRegular};
    if ((st.st_mode & 0222) == 0) return {EraseStep::ReadOnly, EACCES};
    // Writing needs the right to, which the mode bits alone do not tell for this user.
    if (::faccessat(folder.fd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        return {EraseStep::Open, errno};

    Closing file{sys, sys.openat(folder.fd, name.c_str(), kReadFlags | O_NOATIME)};
    if (file.fd < 0) file.fd = sys.openat(folder.fd, name.c_str(), kReadFlags);
    if (file.fd < 0) return {EraseStep::Open, errno};
    struct stat opened;
    if (sys.fstat(file.fd, &opened) != 0) return {EraseStep::Inspect, errno};
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return {EraseStep::NotListed};
    if (sys.fstatfs(file.fd, &fs) != 0) return {EraseStep::Inspect, errno};
    const int64_t type = int64_t(fs.f_type);
    if (isKernelInterface(type)) return {EraseStep::KernelFile};
    if (openElsewhere(sys, file.fd)) return {EraseStep::InUse, EBUSY};
    const EraseResult doubt = placeOf(sys, file.fd, opened, type);
    // The name goes from its folder last; without the right to remove it, the emptied file
    // would stay. The doubts above would not be told then, as the name is not gone.
    if (::faccessat(folder.fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return {EraseStep::Unlink, errno};
    return doubt;
}

}  // namespace core
