#include "Looking.h"

#include <sys/sysmacros.h>

#include <algorithm>

#include "Posix.h"
#include "ReadBack.h"

namespace core {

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
    looked.st.st_ctim = {sx.stx_ctime.tv_sec, long(sx.stx_ctime.tv_nsec)};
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

// Splits an absolute path into its folder and the last name in it.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
    const auto slash = path.find_last_of('/');
    folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    name = path.substr(slash + 1);
}

// The numbers of the folder open as `folder` and of each folder above it up to the root, as ".."
// leads from it now (not as the path went, whose links it may have followed). False, errno set,
// when one could not be looked at.
bool chainOf(Posix& sys, int folder, FolderChain& chain, const struct stat* known) {
    constexpr size_t kDeepest = 4096;  // PATH_MAX allows no deeper chain of names
    chain.clear();
    struct stat st;
    if (known)
        st = *known;
    else if (sys.fstat(folder, &st) != 0)
        return false;
    chain.emplace_back(st.st_dev, st.st_ino);
    Descriptor up(sys, -1);
    for (int at = folder; chain.size() < kDeepest; at = up.get()) {
        const int parent = sys.openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) return false;
        up.reset(parent);
        if (sys.fstat(parent, &st) != 0) return false;
        // The root is its own parent.
        if (chain.back() == std::make_pair(st.st_dev, st.st_ino)) return true;
        chain.emplace_back(st.st_dev, st.st_ino);
    }
    errno = ELOOP;
    return false;
}

uint64_t contentSample(Posix& sys, int fd, int64_t size) {
    constexpr int64_t kPiece = 4096;
    if (size <= 0) return kEmptySample;
    sys.fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // a hint: dirty pages stay, and say the same
    uint64_t digests[2] = {0, 0};                // of each piece, its length within
    unsigned char buffer[kPiece];
    const int64_t lastFrom = std::max<int64_t>(size - kPiece, kPiece);
    for (int piece = 0; piece < 2; ++piece) {
        const int64_t from = piece == 0 ? 0 : lastFrom;
        if (from >= size) break;
        const size_t want = size_t(std::min<int64_t>(kPiece, size - from));
        size_t got = 0;
        while (got < want) {
            const ssize_t n = sys.pread(fd, buffer + got, want - got, off_t(from) + off_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return 0;
            if (n == 0) break;  // shorter than it was: the digest tells it
            got += size_t(n);
        }
        digests[piece] = digestOf(buffer, got);
    }
    const uint64_t digest =
        digestOf(reinterpret_cast<const unsigned char*>(digests), sizeof digests);
    return std::max<uint64_t>(digest, kEmptySample + 1);
}

}  // namespace core
