#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstddef>
#include <string>

struct fiemap;
struct statx;

namespace core {

// The system calls that erasure makes, one virtual function each, so that a test can replace
// any of them to inject a fault or to change the file system under the erasure between two
// steps. Each returns what the system call returns and sets errno.
class Posix {
public:
    virtual ~Posix() = default;
    virtual int open(const char* path, int flags);
    virtual int openat(int dirfd, const char* name, int flags);
    virtual int fstatat(int dirfd, const char* name, struct stat* st, int flags);
    virtual int fstat(int fd, struct stat* st);
    // statx: with AT_EMPTY_PATH and an empty name, the file open as dirfd itself.
    virtual int statx(int dirfd, const char* name, int flags, unsigned mask, struct statx* st);
    virtual int fstatfs(int fd, struct statfs* st);
    // fcntl(F_SETLEASE): F_WRLCK fails with EAGAIN while anyone else has the file open.
    virtual int setLease(int fd, int type);
    // ioctl(FS_IOC_FIEMAP): where the file's data lies on the device.
    virtual int fiemap(int fd, struct fiemap* map);
    virtual off_t lseek(int fd, off_t offset, int whence);
    virtual ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset);
    virtual ssize_t pread(int fd, void* buffer, size_t size, off_t offset);
    // Writes out and drops what the system caches of a block device (fdatasync, then
    // posix_fadvise DONTNEED on the device itself), so that reads through it reach the disk.
    // Needs the right to open the device. 0, or -1 with errno.
    virtual int dropDeviceCache(dev_t device);
    // Reads the first bytes of a block device, to tell which file system a FUSE driver serves
    // from it. Needs the right to open the device. The bytes read, or -1 with errno.
    virtual ssize_t readDevice(dev_t device, void* buffer, size_t size);
    // fcntl(F_SETFL): O_DIRECT set on an open file makes its reads bypass the page cache.
    virtual int setStatusFlags(int fd, int flags);
    // posix_fadvise: returns 0 or the error number, as posix_fadvise does.
    virtual int fadvise(int fd, off_t offset, off_t length, int advice);
    // Whether any page of [offset, offset + length) of the open file is in the page cache: 1 or
    // 0, or -1 with errno where the system cannot tell (the file cannot be mapped).
    virtual int cachedPages(int fd, off_t offset, size_t length);
    // The unit of a direct read of the open file on `device`: the alignment the kernel gives
    // for it (statx's STATX_DIOALIGN), or else the device's logical block size (BLKSSZGET, as
    // /sys shows it to anyone); -1 with errno where neither can be asked.
    virtual int directReadUnit(int fd, dev_t device);
    // The mount table's row for a device number: the file system's type as the table names it
    // (fuseblk, fuse.sshfs, ...) and its source (a device, a host, a folder). False when no
    // mounted file system has that number.
    virtual bool mountRow(dev_t device, std::string& type, std::string& source);
    // Starts writing a range back to the disk without waiting: a hint that lets the disk work
    // while the next range is prepared. Durability still comes from fdatasync.
    virtual int startWriteback(int fd, off_t offset, off_t size);
    // Writes what the system caches of the open file out to its file system and waits for it
    // (sync_file_range), without asking the file system to flush its own caches as fdatasync
    // does. 0, or -1 with errno.
    virtual int writeOut(int fd);
    virtual int fdatasync(int fd);
    virtual int fsync(int fd);
    // syncfs: writes out the whole file system that fd lies on, and reports any write error on
    // that file system since fd was opened (or since it last reported one).
    virtual int syncfs(int fd);
    virtual int ftruncate(int fd, off_t length);
    virtual int close(int fd);
    // fcntl(F_DUPFD_CLOEXEC): another descriptor of the same open file.
    virtual int duplicate(int fd);
    virtual int unlinkat(int dirfd, const char* name, int flags);
    // renameat2: RENAME_NOREPLACE fails with EEXIST rather than replace a name.
    virtual int renameat2(int olddirfd, const char* oldname, int newdirfd, const char* newname,
                          unsigned flags);
    // ioctl(FS_IOC_GETFLAGS): the file's attribute flags (immutable, journal data, ...).
    virtual int getFlags(int fd, int* flags);
    // ioctl(FS_IOC_GETVERSION): the inode's generation, which changes when its number is
    // handed to a new file.
    virtual int getVersion(int fd, int* version);
    // Whether ext4 on this device journals file data (data=journal): as the kernel lists the
    // file system's options, its superblock's defaults included, or else as the mount table
    // shows them where the kernel keeps no such list. Read again only once a file system was
    // mounted or unmounted since. 1 yes, 0 no, -1 with errno when it cannot be told.
    virtual int dataJournalMount(dev_t device);
    // clock_gettime(CLOCK_REALTIME): the clock that file systems stamp their times from.
    virtual int realTime(struct timespec* now);
};

// The real calls.
Posix& systemPosix();

// The calls erasure uses when it is not handed any: the real ones, unless a test has put its
// own in place (nullptr puts the real ones back).
Posix& activePosix();
void setActivePosix(Posix* sys);

}  // namespace core
