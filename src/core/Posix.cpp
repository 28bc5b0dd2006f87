/*
 * Thin wrappers, each handing its call straight to the Linux call of the same kind and returning
 * that call's result, with errno left as the call set it. activePosix gives the object last passed
 * to setActivePosix, or the process-wide systemPosix while none is set.
 */
#include "Posix.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

namespace core {

int Posix::open(const char* path, int flags) { return ::open(path, flags); }
int Posix::openat(int dirfd, const char* name, int flags) { return ::openat(dirfd, name, flags); }
int Posix::fstatat(int dirfd, const char* name, struct stat* st, int flags) {
    return ::fstatat(dirfd, name, st, flags);
}
int Posix::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int Posix::fstatfs(int fd, struct statfs* st) { return ::fstatfs(fd, st); }
// The type is a lease type of fcntl, such as F_RDLCK, F_WRLCK or F_UNLCK.
int Posix::setLease(int fd, int type) { return ::fcntl(fd, F_SETLEASE, type); }
int Posix::fiemap(int fd, struct fiemap* map) { return ::ioctl(fd, FS_IOC_FIEMAP, map); }
off_t Posix::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
ssize_t Posix::pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    return ::pwrite(fd, buffer, size, offset);
}
// Only starts writeback of the range's dirty pages, without waiting and without metadata;
// durability still takes fdatasync or fsync.
int Posix::startWriteback(int fd, off_t offset, off_t size) {
    return ::sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE);
}
int Posix::fdatasync(int fd) { return ::fdatasync(fd); }
int Posix::fsync(int fd) { return ::fsync(fd); }
int Posix::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int Posix::close(int fd) { return ::close(fd); }
int Posix::unlinkat(int dirfd, const char* name, int flags) {
    return ::unlinkat(dirfd, name, flags);
}

int Posix::renameat2(int olddirfd, const char* oldname, int newdirfd, const char* newname,
                     unsigned flags) {
    return ::renameat2(olddirfd, oldname, newdirfd, newname, flags);
}
int Posix::getFlags(int fd, int* flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); }
std::string Posix::mountInfo() {
    // A file that cannot be opened yields nothing, and the result is empty.
    std::ifstream in("/proc/self/mountinfo");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Posix& systemPosix() {
    // A function-local static, built once on the first call; C++11 makes that initialization
    // thread-safe.
    static Posix instance;
    return instance;
}

namespace {
// Atomic, so a pointer stored on one thread is read whole on another; null means none is set.
std::atomic<Posix*> active{nullptr};
}

Posix& activePosix() {
    Posix* sys = active.load();
    return sys ? *sys : systemPosix();
}

// Null goes back to systemPosix; the pointer is only stored, never deleted, so the object must
// outlive its use.
void setActivePosix(Posix* sys) { active.store(sys); }

}  // namespace core
