#include "Posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace core {

int Posix::open(const char* path, int flags) { return ::open(path, flags); }
int Posix::lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int Posix::stat(const char* path, struct stat* st) { return ::stat(path, st); }
int Posix::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
off_t Posix::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
ssize_t Posix::pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    return ::pwrite(fd, buffer, size, offset);
}
int Posix::startWriteback(int fd, off_t offset, off_t size) {
    return ::sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE);
}
int Posix::fdatasync(int fd) { return ::fdatasync(fd); }
int Posix::fsync(int fd) { return ::fsync(fd); }
int Posix::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int Posix::close(int fd) { return ::close(fd); }
int Posix::unlink(const char* path) { return ::unlink(path); }

Posix& systemPosix() {
    static Posix instance;
    return instance;
}

namespace {
std::atomic<Posix*> active{nullptr};
}

Posix& activePosix() {
    Posix* sys = active.load();
    return sys ? *sys : systemPosix();
}

void setActivePosix(Posix* sys) { active.store(sys); }

}  // namespace core
