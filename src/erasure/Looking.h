#pragma once

// How the listing and the erasure look at a file and its folders: the calls both make, so that
// a file is judged the same way when it is listed and at its turn. Internal to the erasure.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "EraseFile.h"

namespace core {

// Never follow a link, never block on a FIFO, never become a controlling terminal.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

inline EraseResult fail(EraseStep step, int error) { return {step, error}; }

inline bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

inline bool readOnly(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// A time in nanoseconds since 1970, saturated: one set past 2262 or before 1677 (as anyone may
// set a file's modification time) holds more of them than 64 bits do.
inline int64_t nanoseconds(int64_t seconds, int64_t nanos) {
    int64_t total;
    if (__builtin_mul_overflow(seconds, int64_t(1'000'000'000), &total) ||
        __builtin_add_overflow(total, nanos, &total))
        return seconds < 0 ? std::numeric_limits<int64_t>::min()
                           : std::numeric_limits<int64_t>::max();
    return total;
}

inline int64_t nanoseconds(const struct timespec& time) {
    return nanoseconds(int64_t(time.tv_sec), int64_t(time.tv_nsec));
}

// What statx told, as the rest of the erasure reads it, and which life of the inode it is.
struct Looked {
    struct stat st {};
    FileIdentity identity;
};

Looked lookedAt(const struct statx& sx);

// statx of a name in a folder, or of an open file (empty name); errno on failure.
bool look(Posix& sys, int dirfd, const char* name, Looked& looked);

// The open file's generation, where the file system keeps one.
void readGeneration(Posix& sys, int fd, FileIdentity& identity);

// Splits an absolute path into its folder and the last name in it.
void splitPath(const std::string& path, std::string& folder, std::string& name);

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
    // Takes another descriptor, closing the one held.
    void reset(int fd) {
        if (m_fd >= 0) m_sys.close(m_fd);
        m_fd = fd;
    }
    // Linux releases the descriptor even when close fails, so it is never closed twice.
    int close() { return m_sys.close(std::exchange(m_fd, -1)); }

private:
    Posix& m_sys;
    int m_fd;
};

// A digest of the file's first and last 4 KiB as read through the open file `fd`, for a file of
// `size` bytes, with the page cache of the file dropped first, so that a FUSE server is asked
// and answers from what it has open. A file of 0 bytes has kEmptySample; 0 where it could not
// be read. Where nothing else tells where a file's bytes lie, it tells whether the file open is
// the one listed, and whether its data changed.
constexpr uint64_t kEmptySample = 1;
uint64_t contentSample(Posix& sys, int fd, int64_t size);

using FolderChain = std::vector<std::pair<dev_t, ino_t>>;

// The numbers of the folder open as `folder` and of each folder above it up to the root, as ".."
// leads from it now (not as the path went, whose links it may have followed). False, errno set,
// when one could not be looked at. `known`, where given, is what fstat said of `folder` already.
bool chainOf(Posix& sys, int folder, FolderChain& chain, const struct stat* known = nullptr);

}  // namespace core
