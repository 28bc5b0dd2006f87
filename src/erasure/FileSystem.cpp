#include "FileSystem.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include "Posix.h"

namespace core {
namespace {

// Types not every kernel header names.
constexpr int64_t kConfigFs = 0x62656570;
constexpr int64_t kFuseCtl = 0x65735543;
constexpr int64_t kBinderFs = 0x6c6f6f70;
constexpr int64_t kBcachefs = 0xca451a4e;
constexpr int64_t kZfs = 0x2fc12fc1;
constexpr int64_t kMqueue = 0x19800202;
constexpr int64_t kFuse = 0x65735546;  // fuse and fuseblk alike, virtiofs too
constexpr int64_t kCifs = 0xff534d42;
constexpr int64_t kSmb2 = 0xfe534d42;
constexpr int64_t kCeph = 0x00c36400;
constexpr int64_t kAfs = 0x5346414f;
constexpr int64_t kOrangeFs = 0x20030528;
constexpr int64_t kLustre = 0x0bd00bd0;
constexpr int64_t kInlineDataFlag = 0x10000000;  // FS_INLINE_DATA_FL

constexpr int64_t kRemote[] = {
    NFS_SUPER_MAGIC, SMB_SUPER_MAGIC,  kCifs,           kSmb2,     V9FS_MAGIC, kCeph, kAfs,
    AFS_FS_MAGIC,    CODA_SUPER_MAGIC, NCP_SUPER_MAGIC, kOrangeFs, kLustre,
};

constexpr int64_t kKernelInterfaces[] = {
    PROC_SUPER_MAGIC,
    SYSFS_MAGIC,
    DEBUGFS_MAGIC,
    TRACEFS_MAGIC,
    kConfigFs,
    SECURITYFS_MAGIC,
    EFIVARFS_MAGIC,
    CGROUP_SUPER_MAGIC,
    CGROUP2_SUPER_MAGIC,
    BPF_FS_MAGIC,
    PSTOREFS_MAGIC,
    BINFMTFS_MAGIC,
    SELINUX_MAGIC,
    SMACK_MAGIC,
    AAFS_MAGIC,
    NSFS_MAGIC,
    DEVPTS_SUPER_MAGIC,
    USBDEVICE_SUPER_MAGIC,
    RDTGROUP_SUPER_MAGIC,
    XENFS_SUPER_MAGIC,
    OPENPROM_SUPER_MAGIC,
    kFuseCtl,
    kBinderFs,
    kMqueue,
};

constexpr unsigned kBatch = 64;

uint64_t mix(uint64_t hash, uint64_t value) {
    // FNV-1a over the value's bytes.
    for (int i = 0; i < 8; ++i) {
        hash ^= (value >> (8 * i)) & 0xff;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Joins extents that continue each other in the file and on the device into runs, and adds
// each finished run to the summary's digest.
class RunDigest {
public:
    explicit RunDigest(ExtentSummary& summary) : m_summary(summary) {
        m_summary.digest = 0xcbf29ce484222325ULL;
    }
    void add(const Extent& extent) {
        // Without an address there is nothing to continue on the device.
        const bool placed = (extent.flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                             FIEMAP_EXTENT_DATA_INLINE)) == 0;
        if (m_open && placed && m_placed && extent.logical == m_run.logical + m_run.length &&
            extent.physical == m_run.physical + m_run.length) {
            m_run.length += extent.length;
            return;
        }
        close();
        m_run = extent;
        m_placed = placed;
        m_open = true;
    }
    void close() {
        if (!m_open) return;
        m_summary.digest =
            mix(mix(mix(m_summary.digest, m_run.logical), m_run.physical), m_run.length);
        ++m_summary.runs;
        m_open = false;
    }

private:
    ExtentSummary& m_summary;
    Extent m_run;
    bool m_open = false;
    bool m_placed = false;
};

}  // namespace

bool isKernelInterface(int64_t fsType) {
    // statfs reports the magic number in a signed field; compare its low 32 bits.
    const int64_t type = fsType & 0xffffffff;
    return std::find(std::begin(kKernelInterfaces), std::end(kKernelInterfaces), type) !=
           std::end(kKernelInterfaces);
}

namespace {

bool networkFileSystem(int64_t fsType) {
    const int64_t type = fsType & 0xffffffff;
    return std::find(std::begin(kRemote), std::end(kRemote), type) != std::end(kRemote);
}

// FUSE servers that keep their data on other machines, by the name their mounts carry
// (fuse.NAME in the mount table).
constexpr const char* kRemoteServers[] = {
    "sshfs",     "rclone",    "s3fs",          "gcsfuse",   "davfs",
    "davfs2",    "curlftpfs", "goofys",        "blobfuse",  "blobfuse2",
    "juicefs",   "ceph-fuse", "glusterfs",     "mfs",       "lizardfs",
    "seaweedfs", "weed",      "cvmfs2",        "smbnetfs",  "httpfs2",
    "s3backer",  "s3ql",      "mountpoint-s3", "onedriver", "google-drive-ocamlfuse",
    "gdrivefs",  "dbxfs",     "webdavfs",      "ftpfs",
};

// Undoes the mount table's octal escapes (a space is \040).
std::string unescaped(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        const bool escape = field[i] == '\\' && i + 4 <= field.size() &&
                            field.find_first_not_of("01234567", i + 1) >= i + 4;
        if (!escape) {
            text += field[i];
            continue;
        }
        text += char(std::stoi(field.substr(i + 1, 3), nullptr, 8));
        i += 3;
    }
    return text;
}

// Calls `row` with the type, the source (escaped as the table writes it) and the file system's
// own options of each row of the mount table for this device, until it answers true; says
// whether one did. A device mounted at several places has a row for each.
template <typename Row>
bool anyMountRow(const std::string& mountInfo, dev_t device, Row row) {
    // Each line: id, parent id, major:minor, root, mount point, options, optional fields, "-",
    // type, source, the file system's own options.
    const std::string number = std::to_string(major(device)) + ':' + std::to_string(minor(device));
    std::istringstream lines(mountInfo);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno;
        if (!(fields >> id >> parent >> devno) || devno != number) continue;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source, options;
        if (!(tail >> type >> source)) continue;
        tail >> options;
        if (row(type, source, options)) return true;
    }
    return false;
}

}  // namespace

bool mountRowOf(const std::string& mountInfo, dev_t device, std::string& type,
                std::string& source) {
    return anyMountRow(
        mountInfo, device,
        [&](const std::string& rowType, const std::string& rowSource, const std::string&) {
            type = rowType;
            source = unescaped(rowSource);
            return true;
        });
}

Keeper::Kind userSpaceKeeper(const std::string& type, const std::string& source,
                             dev_t sourceDevice) {
    // A driver that writes a block device of this computer in place, as the kernel's own file
    // systems do: fuseblk always names its device; other drivers (fuse2fs) name it as source.
    if (type == "fuseblk" || sourceDevice != 0) return Keeper::LocalDriver;
    if (type == "virtiofs") return Keeper::Remote;  // the host's folders
    const std::string prefix = "fuse.";
    if (type.compare(0, prefix.size(), prefix) == 0) {
        const std::string server = type.substr(prefix.size());
        for (const char* remote : kRemoteServers)
            if (server == remote) return Keeper::Remote;
    }
    // A source written as an address (https://host/dav, s3://bucket) is another machine's.
    if (source.find("://") != std::string::npos) return Keeper::Remote;
    return Keeper::Unknown;
}

Keeper keeperOf(Posix& sys, int64_t fsType, dev_t device) {
    if (networkFileSystem(fsType)) return {Keeper::Remote, 0};
    if (!isUserSpace(fsType)) return {Keeper::Here, 0};
    std::string type, source;
    if (!sys.mountRow(device, type, source))  // unmounted meanwhile, or no table to read
        return major(device) != 0 ? Keeper{Keeper::LocalDriver, device}
                                  : Keeper{Keeper::Unknown, 0};
    // fuseblk's files carry its block device's number; other drivers get an anonymous one,
    // and their source names the device.
    if (type == "fuseblk") return {Keeper::LocalDriver, device};
    dev_t sourceDevice = 0;
    struct stat st;
    if (source.compare(0, 5, "/dev/") == 0 && sys.fstatat(AT_FDCWD, source.c_str(), &st, 0) == 0 &&
        S_ISBLK(st.st_mode))
        sourceDevice = st.st_rdev;
    const Keeper::Kind kind = userSpaceKeeper(type, source, sourceDevice);
    return {kind, kind == Keeper::LocalDriver ? sourceDevice : 0};
}

bool copiesUpOnWrite(int64_t fsType) { return (fsType & 0xffffffff) == OVERLAYFS_SUPER_MAGIC; }

bool memoryOnly(int64_t fsType) {
    const int64_t type = fsType & 0xffffffff;
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

bool isUserSpace(int64_t fsType) { return (fsType & 0xffffffff) == kFuse; }

Rewrite rewriteOf(int64_t fsType) {
    switch (fsType & 0xffffffff) {
        case BTRFS_SUPER_MAGIC:
        case kBcachefs:
            return Rewrite::CopyOnWrite;
        case kZfs:                   // always copy-on-write, and it has no extent map
        case OVERLAYFS_SUPER_MAGIC:  // a lower layer may hold a copy that no write reaches
            return Rewrite::Elsewhere;
        default:
            return Rewrite::InPlace;
    }
}

ExtentSummary readExtents(Posix& sys, int fd, bool sync, const ExtentVisitor& each, int* error) {
    ExtentSummary summary;
    RunDigest runs(summary);
    std::vector<char> buffer(sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent));
    auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
    uint64_t start = 0;
    for (bool first = true, last = false; !last; first = false) {
        std::fill(buffer.begin(), buffer.end(), 0);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        // One sync is enough: what `each` writes later lands in blocks the file already has.
        map->fm_flags = sync && first ? FIEMAP_FLAG_SYNC : 0;
        map->fm_extent_count = kBatch;
        if (sys.fiemap(fd, map) != 0) return {};
        if (map->fm_mapped_extents == 0) break;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& found = map->fm_extents[i];
            const Extent extent{found.fe_logical, found.fe_physical, found.fe_length,
                                found.fe_flags};
            summary.shared |= (extent.flags & FIEMAP_EXTENT_SHARED) != 0;
            summary.inlined |= (extent.flags & FIEMAP_EXTENT_DATA_INLINE) != 0;
            summary.unplaced |=
                (extent.flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC)) != 0;
            runs.add(extent);
            if (each) {
                if (const int failed = each(extent)) {
                    if (error) *error = failed;
                    return {};
                }
            }
            last |= (extent.flags & FIEMAP_EXTENT_LAST) != 0;
            start = extent.logical + extent.length;
        }
    }
    runs.close();
    summary.known = true;
    return summary;
}

namespace {

// One walk over the map of [0, size), with the file system's writing out first where `sync`.
// False, with `unplaced` set, where an extent there has no address yet; false as well where
// the file system keeps no map.
bool digestUpTo(Posix& sys, int fd, uint64_t size, bool sync, uint64_t& digest, bool& unplaced) {
    ExtentSummary summary;
    RunDigest runs(summary);
    // A small file has one extent or two: a few slots on the stack are enough for most.
    constexpr unsigned kFew = 16;
    union {
        struct fiemap map;
        char bytes[sizeof(struct fiemap) + kFew * sizeof(struct fiemap_extent)];
    } buffer;
    struct fiemap* const map = &buffer.map;
    unplaced = false;
    bool last = false;
    for (uint64_t start = 0; !last && start < size;) {
        std::memset(&buffer, 0, sizeof buffer);
        map->fm_start = start;
        map->fm_length = size - start;
        map->fm_flags = sync && start == 0 ? FIEMAP_FLAG_SYNC : 0;
        map->fm_extent_count = kFew;
        if (sys.fiemap(fd, map) != 0) return false;
        if (map->fm_mapped_extents == 0) break;
        const uint64_t from = start;
        for (unsigned i = 0; i < map->fm_mapped_extents && !last; ++i) {
            const struct fiemap_extent& found = map->fm_extents[i];
            const uint64_t end = found.fe_length > UINT64_MAX - found.fe_logical
                                     ? UINT64_MAX
                                     : found.fe_logical + found.fe_length;
            last = (found.fe_flags & FIEMAP_EXTENT_LAST) || end >= size;
            if (found.fe_logical >= size || end <= start) continue;
            if (found.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC)) {
                unplaced = true;
                return false;
            }
            runs.add({found.fe_logical, found.fe_physical, std::min(end, size) - found.fe_logical,
                      found.fe_flags});
            start = end;
        }
        if (start == from) break;  // a map that does not move on ends here
    }
    runs.close();
    // 0 stands for "cannot tell", and kNoBlocks for an empty map.
    digest = summary.runs == 0 ? kNoBlocks : std::max<uint64_t>(summary.digest, kNoBlocks + 1);
    return true;
}

}  // namespace

uint64_t blocksDigest(Posix& sys, int fd, int64_t size) {
    if (size <= 0) return 0;
    uint64_t digest = 0;
    bool unplaced = false;
    if (digestUpTo(sys, fd, uint64_t(size), false, digest, unplaced)) return digest;
    if (unplaced && digestUpTo(sys, fd, uint64_t(size), true, digest, unplaced)) return digest;
    return 0;
}

bool rewroteInPlace(Rewrite rewrite, const ExtentSummary& before, const ExtentSummary& after) {
    if (rewrite == Rewrite::Elsewhere) return false;
    const bool told = before.known && after.known;
    // A file system without an extent map cannot tell; a copy-on-write one then gets no trust.
    if (!told) return rewrite == Rewrite::InPlace;
    if (before.shared || !before.sameBlocks(after)) return false;
    if (rewrite == Rewrite::CopyOnWrite)  // its inline data lives in copy-on-write metadata
        return !before.inlined && !before.unplaced && !after.unplaced;
    return true;
}

bool mountedWithDataJournal(const std::string& mountInfo, dev_t device) {
    return anyMountRow(mountInfo, device,
                       [](const std::string&, const std::string&, const std::string& options) {
                           std::istringstream list(options);
                           for (std::string option; std::getline(list, option, ',');)
                               if (option == "data=journal") return true;
                           return false;
                       });
}

bool optionsJournalData(const std::string& options) {
    std::istringstream lines(options);
    for (std::string line; std::getline(lines, line);)
        if (line == "data=journal") return true;
    return false;
}

Journal journalOf(Posix& sys, int fd, int64_t fsType, dev_t device, bool inlined, int& error) {
    error = 0;
    if ((fsType & 0xffffffff) != EXT4_SUPER_MAGIC) return Journal::None;
    if (inlined) return Journal::Inline;
    int flags = 0;
    if (sys.getFlags(fd, &flags) != 0) {
        error = errno;
        return Journal::Unknown;
    }
    if (flags & kInlineDataFlag) return Journal::Inline;
    if (flags & FS_JOURNAL_DATA_FL) return Journal::Data;
    switch (sys.dataJournalMount(device)) {
        case 0:
            return Journal::None;
        case 1:
            return Journal::Data;
        default:
            error = errno;
            return Journal::Unknown;
    }
}

}  // namespace core
