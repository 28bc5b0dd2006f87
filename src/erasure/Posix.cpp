#include "Posix.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileSystem.h"

namespace core {

namespace {

// The mount table of this process, read again only when it has changed: a descriptor open on
// /proc/self/mountinfo signals POLLPRI once a file system was mounted or unmounted since.
class MountTable {
public:
    // 1 when ext4 on the device journals file data, 0 when not, -1 with errno when that cannot
    // be told now (out of descriptors, say): a later file asks again.
    int dataJournal(dev_t device) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        fresh();
        const auto found = m_known.find(device);
        if (found != m_known.end()) return found->second;
        int error = 0;
        if (const std::optional<std::string> options = ext4Options(device, error)) {
            const bool journalled = optionsJournalData(*options);
            // Kept only while the mount table can tell of a remount that changes it.
            if (m_fd >= 0) m_known[device] = journalled;
            return journalled;
        }
        // Only a kernel without ext4's own list falls back to the mount table, which misses
        // the superblock's defaults; a list that could not be read is no answer.
        if (error != ENOENT || m_fd < 0) {
            errno = error ? error : errno;
            return -1;
        }
        return mountedWithDataJournal(m_text, device);
    }

    bool row(dev_t device, std::string& type, std::string& source) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (fresh()) return mountRowOf(m_text, device, type, source);
        const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::string text;
        readAll(fd, text);
        ::close(fd);
        return mountRowOf(text, device, type, source);
    }

private:
    // Reads the table again where it changed; false where it cannot be kept open.
    bool fresh() {
        if (m_fd < 0) {
            m_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            if (m_fd < 0) return false;
            reread();
            return true;
        }
        struct pollfd changed = {m_fd, POLLPRI, 0};
        if (::poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR))) reread();
        return true;
    }

    // A table that could not be read whole is dropped, descriptor and all: nothing is kept.
    void reread() {
        m_known.clear();
        m_text.clear();
        if (readAll(m_fd, m_text)) return;
        ::close(m_fd);
        m_fd = -1;
        m_text.clear();
    }

    // False, with errno, when a read failed.
    static bool readAll(int fd, std::string& text) {
        char buffer[8192];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            text.append(buffer, size_t(n));
            at += n;
        }
    }

    // The mount table shows only the options that differ from the superblock's defaults;
    // ext4's own list under /proc/fs/ext4 shows them all. It is named after the block device.
    static std::optional<std::string> ext4Options(dev_t device, int& error) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
        const ssize_t length = ::readlink(link, target, sizeof target - 1);
        if (length <= 0) {
            error = length < 0 ? errno : ENOENT;
            return std::nullopt;
        }
        target[length] = '\0';
        const char* name = std::strrchr(target, '/');
        const std::string path =
            std::string("/proc/fs/ext4/") + (name ? name + 1 : target) + "/options";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return std::nullopt;
        }
        std::string text;
        const bool whole = readAll(fd, text);
        error = whole ? 0 : errno;
        ::close(fd);
        if (!whole) return std::nullopt;
        return text;
    }

    std::mutex m_mutex;
    int m_fd = -1;  // kept open for the life of the program, to be told of changes
    std::string m_text;
    std::map<dev_t, bool> m_known;
};

}  // namespace

int Posix::open(const char* path, int flags) { return ::open(path, flags); }
int Posix::openat(int dirfd, const char* name, int flags) { return ::openat(dirfd, name, flags); }
int Posix::fstatat(int dirfd, const char* name, struct stat* st, int flags) {
    return ::fstatat(dirfd, name, st, flags);
}
int Posix::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int Posix::statx(int dirfd, const char* name, int flags, unsigned mask, struct statx* st) {
    return ::statx(dirfd, name, flags, mask, st);
}
int Posix::fstatfs(int fd, struct statfs* st) { return ::fstatfs(fd, st); }
int Posix::setLease(int fd, int type) { return ::fcntl(fd, F_SETLEASE, type); }
int Posix::fiemap(int fd, struct fiemap* map) { return ::ioctl(fd, FS_IOC_FIEMAP, map); }
off_t Posix::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
ssize_t Posix::pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    return ::pwrite(fd, buffer, size, offset);
}
ssize_t Posix::pread(int fd, void* buffer, size_t size, off_t offset) {
    return ::pread(fd, buffer, size, offset);
}
int Posix::setStatusFlags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }
int Posix::fadvise(int fd, off_t offset, off_t length, int advice) {
    return ::posix_fadvise(fd, offset, length, advice);
}

namespace {

// cachestat(2), from Linux 6.5 on: counts a range's cached pages without mapping the file.
// Older headers do not name it; its number is the same on every architecture.
struct CacheRange {
    uint64_t offset, length;
};
struct CacheCounts {
    uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
};
constexpr long kCachestat = 451;
std::atomic<bool> noCachestat{false};

// The same through a mapping of the range and mincore, for older kernels: slower, as every
// mapping takes the process's memory lock.
int residentPages(int fd, off_t offset, size_t length) {
    static const long page = ::sysconf(_SC_PAGESIZE);
    const off_t start = offset / page * page;
    const size_t span = length + size_t(offset - start);
    void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, start);
    if (map == MAP_FAILED) return -1;
    std::vector<unsigned char> resident((span + size_t(page) - 1) / size_t(page));
    const int result = ::mincore(map, span, resident.data());
    const int saved = errno;
    ::munmap(map, span);
    if (result != 0) {
        errno = saved;
        return -1;
    }
    for (const unsigned char flags : resident)
        if (flags & 1) return 1;
    return 0;
}

}  // namespace

int Posix::cachedPages(int fd, off_t offset, size_t length) {
    if (!noCachestat) {
        const CacheRange range{uint64_t(offset), length};
        CacheCounts counts{};
        if (::syscall(kCachestat, fd, &range, &counts, 0) == 0) return counts.cached > 0;
        if (errno != ENOSYS) return -1;
        noCachestat = true;
    }
    return residentPages(fd, offset, length);
}

namespace {

// The device's node under /dev, as its uevent under /sys names it (as udev names it in /dev).
std::optional<std::string> deviceNode(dev_t device) {
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/uevent", major(device), minor(device));
    const int uevent = ::open(path, O_RDONLY | O_CLOEXEC);
    if (uevent < 0) return std::nullopt;
    char text[512];
    const ssize_t length = ::read(uevent, text, sizeof text - 1);
    const int readError = errno;
    ::close(uevent);
    if (length <= 0) {
        errno = length < 0 ? readError : EIO;
        return std::nullopt;
    }
    text[length] = '\0';
    const char* name = std::strstr(text, "DEVNAME=");
    if (!name) {
        errno = ENOENT;
        return std::nullopt;
    }
    name += 8;
    return "/dev/" + std::string(name, std::strcspn(name, "\n"));
}

// Opens the block device of that number for reading, checked to be that device: -1 with errno
// where it cannot be (ENODEV when the node found is not the device named).
int openDevice(dev_t device) {
    const std::optional<std::string> found = deviceNode(device);
    if (!found) return -1;
    const int fd = ::open(found->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) return fd;
    ::close(fd);
    errno = ENODEV;
    return -1;
}

// A number read from a file under /sys; -1 with errno when there is none.
long sysfsNumber(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[32];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) {
        errno = EIO;
        return -1;
    }
    text[length] = '\0';
    return std::strtol(text, nullptr, 10);
}

}  // namespace

int Posix::directReadUnit(int fd, dev_t device) {
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 &&
        (sx.stx_mask & STATX_DIOALIGN) && sx.stx_dio_offset_align > 0)
        return int(sx.stx_dio_offset_align);
    // The queue of a whole disk is beside its uevent; a partition's is its disk's. Anyone may
    // read them, where BLKSSZGET needs the device open.
    for (const char* queue : {"queue", "../queue"}) {
        char path[96];
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s/logical_block_size",
                      major(device), minor(device), queue);
        const long size = sysfsNumber(path);
        if (size > 0 && size <= (1 << 20)) return int(size);
    }
    const int node = openDevice(device);
    if (node < 0) return -1;
    int size = -1;
    if (::ioctl(node, BLKSSZGET, &size) != 0) size = -1;
    const int saved = errno;
    ::close(node);
    errno = saved;
    return size;
}

int Posix::dropDeviceCache(dev_t device) {
    const auto failed = [](int error) {
        errno = error;
        return -1;
    };
    const int fd = openDevice(device);
    if (fd < 0) return -1;
    // The driver's writes may still be in that cache, not yet on the disk: they are written out
    // first, as dirty pages are not dropped.
    const int error = ::fdatasync(fd) != 0 ? errno : ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    return error ? failed(error) : 0;
}
ssize_t Posix::readDevice(dev_t device, void* buffer, size_t size) {
    const int fd = openDevice(device);
    if (fd < 0) return -1;
    const ssize_t got = ::pread(fd, buffer, size, 0);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return got;
}
int Posix::startWriteback(int fd, off_t offset, off_t size) {
    return ::sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE);
}
int Posix::writeOut(int fd) {
    return ::sync_file_range(
        fd, 0, 0,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}
int Posix::fdatasync(int fd) { return ::fdatasync(fd); }
int Posix::fsync(int fd) { return ::fsync(fd); }
int Posix::syncfs(int fd) { return ::syncfs(fd); }
int Posix::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int Posix::close(int fd) { return ::close(fd); }
int Posix::duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int Posix::unlinkat(int dirfd, const char* name, int flags) {
    return ::unlinkat(dirfd, name, flags);
}

int Posix::renameat2(int olddirfd, const char* oldname, int newdirfd, const char* newname,
                     unsigned flags) {
    return ::renameat2(olddirfd, oldname, newdirfd, newname, flags);
}
namespace {
// These two requests are numbered as taking a long, though the kernel's own file systems fill an
// int. A FUSE server is answered at the size the number gives, and exfat-fuse's answer is copied
// out even as the call fails: an int alone on the stack would be overrun.
int intRequest(int fd, unsigned long request, int* value) {
    static_assert(_IOC_SIZE(FS_IOC_GETFLAGS) <= sizeof(long) &&
                  _IOC_SIZE(FS_IOC_GETVERSION) <= sizeof(long));
    long room = 0;
    if (::ioctl(fd, request, &room) != 0) return -1;
    std::memcpy(value, &room, sizeof *value);  // the int the kernel's file systems wrote
    return 0;
}
}  // namespace
int Posix::getFlags(int fd, int* flags) { return intRequest(fd, FS_IOC_GETFLAGS, flags); }
int Posix::getVersion(int fd, int* version) { return intRequest(fd, FS_IOC_GETVERSION, version); }
int Posix::realTime(struct timespec* now) { return ::clock_gettime(CLOCK_REALTIME, now); }
namespace {
MountTable& mountTable() {
    static MountTable table;
    return table;
}
}  // namespace

int Posix::dataJournalMount(dev_t device) { return mountTable().dataJournal(device); }
bool Posix::mountRow(dev_t device, std::string& type, std::string& source) {
    return mountTable().row(device, type, source);
}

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
