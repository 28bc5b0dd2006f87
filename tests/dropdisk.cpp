// A disk that can be told to lose what is written to it: a FUSE file server that serves one
// file, "disk", backed by an image file, and a second one, "control", that steers it. A loop
// device on "disk" then behaves as a drive whose cache acknowledges writes that never reach the
// medium, a fault that no file system above it can see.
//
//     tfe_dropdisk IMAGE MOUNTPOINT
//
// runs in the foreground until the mount point is unmounted. Written to "control":
//     keep           writes land in the image (as at the start)
//     drop           from now on, every write is acknowledged and thrown away
//     drop-after N   the next N writes land; every one after them is thrown away
//     drop-range OFFSET LENGTH
//                    writes land, except their bytes inside [OFFSET, OFFSET + LENGTH) of the
//                    image, which are acknowledged and thrown away: a patch of bad medium
//     fail           every read, write and flush fails with EIO, as a disk pulled out does
//     delay MS       every read, write and flush of "disk" waits MS milliseconds first, as a
//                    slow stick does (0: none); one request at a time, as the server runs
// Read from "control": "writes W dropped D", the writes to "disk" since the start and how many
// of them were thrown away.
//
// Both files are served with direct_io, so that the kernel keeps no cache of them in between:
// every read and write of the loop device reaches this server, and the counts are current.

#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The server runs single-threaded, so these need no lock.
int image = -1;
off_t imageSize = 0;
long long writes = 0, dropped = 0;
long long landBefore = -1;       // writes still to land before dropping starts; -1: all land
off_t dropFrom = 0, dropTo = 0;  // a range of the image whose writes are lost
bool failing = false;            // the disk is gone: everything fails
long delayMs = 0;                // how long each request of "disk" waits first

void slowly() {
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
}

enum class File { None, Disk, Control };

File which(const char* path) {
    if (std::strcmp(path, "/disk") == 0) return File::Disk;
    if (std::strcmp(path, "/control") == 0) return File::Control;
    return File::None;
}

int serveGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
    *st = {};
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return 0;
    }
    const File file = which(path);
    if (file == File::None) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    // The control text is short; a size lets tools that trust it read it whole.
    st->st_size = file == File::Disk ? imageSize : 4096;
    return 0;
}

int serveReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t,
                 struct fuse_file_info*, enum fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    for (const char* name : {".", "..", "disk", "control"})
        fill(buffer, name, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int serveOpen(const char* path, struct fuse_file_info* fi) {
    if (which(path) == File::None) return -ENOENT;
    fi->direct_io = 1;
    return 0;
}

int serveRead(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info*) {
    if (which(path) == File::Control) {
        char text[96];
        const int length =
            std::snprintf(text, sizeof text, "writes %lld dropped %lld\n", writes, dropped);
        if (offset >= length) return 0;
        const size_t n = std::min(size_t(length - offset), size);
        std::memcpy(buffer, text + offset, n);
        return int(n);
    }
    slowly();
    if (failing) return -EIO;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(image, buffer + done, size - done, offset + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        done += size_t(n);
    }
    return int(done);
}

// Takes one command from the control file; 0, or -EINVAL for one it does not know.
int command(const char* text, size_t size) {
    const std::string line(text, strnlen(text, size));
    long long count = 0;
    char rest = 0;
    long long from = 0;
    if (line == "keep" || line == "keep\n") {
        landBefore = -1;
        dropFrom = dropTo = 0;
        failing = false;
    } else if (line == "fail" || line == "fail\n") {
        failing = true;
    } else if (std::sscanf(line.c_str(), "delay %lld%c", &count, &rest) >= 1 && count >= 0 &&
               (rest == 0 || rest == '\n')) {
        delayMs = long(count);
    } else if (std::sscanf(line.c_str(), "drop-range %lld %lld%c", &from, &count, &rest) >= 2 &&
               from >= 0 && count > 0 && (rest == 0 || rest == '\n')) {
        dropFrom = off_t(from);
        dropTo = off_t(from + count);
    } else if (line == "drop" || line == "drop\n")
        landBefore = 0;
    else if (std::sscanf(line.c_str(), "drop-after %lld%c", &count, &rest) >= 1 && count >= 0 &&
             (rest == 0 || rest == '\n'))
        landBefore = count;
    else
        return -EINVAL;
    return 0;
}

int serveWrite(const char* path, const char* buffer, size_t size, off_t offset,
               struct fuse_file_info*) {
    if (which(path) == File::Control) {
        if (offset != 0) return -EINVAL;
        const int error = command(buffer, size);
        return error ? error : int(size);
    }
    if (offset < 0 || offset + off_t(size) > imageSize) return -ENOSPC;
    slowly();
    if (failing) return -EIO;
    ++writes;
    if (landBefore == 0) {
        ++dropped;
        return int(size);  // acknowledged, as a drive with a lying cache does
    }
    if (landBefore > 0) --landBefore;
    // What falls in the lost range is acknowledged and not written; the rest lands.
    const off_t end = offset + off_t(size);
    const off_t lostFrom = std::clamp(dropFrom, offset, end),
                lostTo = std::clamp(dropTo, offset, end);
    if (lostFrom < lostTo) ++dropped;
    for (const auto& [from, to] :
         {std::pair{offset, lostFrom}, std::pair{std::max(lostTo, offset), end}}) {
        for (off_t at = from; at < to;) {
            const ssize_t n = ::pwrite(image, buffer + (at - offset), size_t(to - at), at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? -errno : -EIO;
            at += n;
        }
    }
    return int(size);
}

// Opening the control file for writing cuts it first; there is nothing to cut.
int serveTruncate(const char* path, off_t size, struct fuse_file_info*) {
    switch (which(path)) {
        case File::Control:
            return 0;
        case File::Disk:
            return size == imageSize ? 0 : -EPERM;
        case File::None:
            break;
    }
    return -ENOENT;
}

// A flush asked for while writes are dropped is acknowledged too: the lie is complete.
int serveFsync(const char* path, int, struct fuse_file_info*) {
    if (which(path) == File::Disk) slowly();
    if (which(path) == File::Disk && failing) return -EIO;
    if (which(path) != File::Disk || landBefore == 0) return 0;
    return ::fdatasync(image) == 0 ? 0 : -errno;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IMAGE MOUNTPOINT\n", argv[0]);
        return 2;
    }
    image = ::open(argv[1], O_RDWR | O_CLOEXEC);
    struct stat st;
    if (image < 0 || ::fstat(image, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    imageSize = st.st_size;
    struct fuse_operations operations = {};
    operations.getattr = serveGetattr;
    operations.readdir = serveReaddir;
    operations.open = serveOpen;
    operations.read = serveRead;
    operations.write = serveWrite;
    operations.truncate = serveTruncate;
    operations.fsync = serveFsync;
    // In the foreground, so that the test that starts it can end it; single-threaded.
    std::vector<std::string> options{argv[0], "-f", "-s", "-o", "fsname=tfe-dropdisk", argv[2]};
    std::vector<char*> arguments;
    for (std::string& option : options) arguments.push_back(option.data());
    arguments.push_back(nullptr);
    return fuse_main(int(options.size()), arguments.data(), &operations, nullptr);
}
