#include "FileSystem.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "Posix.h"

namespace core {
namespace {

using B = Binding;
using R = Rewrite;
using K = Keeper;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kInlineDataFlag = 0x10000000;  // FS_INLINE_DATA_FL

// A kernel file system on a disk of this computer.
constexpr FileSystemRow disk(const char* name, int64_t magic, Rewrite rewrite, bool extentMap,
                             int64_t timeStep, bool changeTimeSettable, bool tried,
                             const char* notes) {
    return {name,  magic,     nullptr, nullptr, B::HeldNode, rewrite,
            false, extentMap, true,    false,   timeStep,    changeTimeSettable,
            false, K::Here,   false,   tried,   notes};
}
// A file system whose data another machine keeps (or a host, for a virtual machine's share).
constexpr FileSystemRow remote(const char* name, int64_t magic, const char* notes) {
    return {name,  magic, nullptr, nullptr, B::HeldNode, R::Elsewhere, false, false, false,
            false, 0,     false,   false,   K::Remote,   false,        false, notes};
}
// A window into the kernel.
constexpr FileSystemRow kernel(const char* name, int64_t magic) {
    return {name,
            magic,
            nullptr,
            nullptr,
            B::HeldNode,
            R::InPlace,
            false,
            false,
            false,
            false,
            0,
            false,
            false,
            K::Here,
            true,
            false,
            "a window into the running kernel: never written"};
}
// A FUSE server, by the mount table's type.
constexpr FileSystemRow fuse(const char* name, const char* type, const char* server,
                             Binding binding, Keeper::Kind keeper, bool deviceCache,
                             int64_t timeStep, bool changeTimeSettable, bool tried,
                             const char* notes) {
    return {name,  kFuseMagic, type,  server,      binding,  R::InPlace,
            false, false,      true,  deviceCache, timeStep, changeTimeSettable,
            false, keeper,     false, tried,       notes};
}
// A FUSE driver that writes out everything it holds whichever file it is asked to flush:
// ntfs-3g syncs its whole device, exfat-fuse every node and its device, fuse2fs its whole file
// system, each by its own source.
constexpr FileSystemRow flushingAll(FileSystemRow row) {
    row.flushWritesAll = true;
    return row;
}

// Magic numbers as statfs gives them; the kernel's headers name only some.
// clang-format off
constexpr FileSystemRow kRows[] = {
    disk("ext4", EXT4_SUPER_MAGIC, R::InPlace, true, 0, false, true,
         "also ext2 and ext3; a file whose data goes through the journal (data=journal) or lives inside its inode is told"),
    disk("xfs", 0x58465342, R::InPlace, true, 0, false, true, "a file that shares its blocks with a copy (cp --reflink) is told"),
    disk("btrfs", BTRFS_SUPER_MAGIC, R::CopyOnWrite, true, 0, false, true,
         "copy-on-write: only a file with copy-on-write off (chattr +C) is erased in place"),
    disk("bcachefs", 0xca451a4e, R::CopyOnWrite, true, 0, false, false, "copy-on-write"),
    disk("ZFS", 0x2fc12fc1, R::Elsewhere, false, 0, false, false,
         "always copy-on-write, with no extent map: never counted"),
    disk("F2FS", 0xf2f52010, R::CopyOnWrite, true, 0, false, false,
         "log-structured: counted only where the extent map shows the same blocks"),
    disk("NILFS2", 0x3434, R::Elsewhere, false, 0, false, false,
         "log-structured, every version kept: never counted"),
    disk("JFS", 0x3153464a, R::InPlace, true, 0, false, false, "writes in place"),
    disk("ReiserFS", 0x52654973, R::InPlace, true, 0, false, false, "small files are packed into its tree"),
    disk("HFS+", 0x482b, R::InPlace, true, kSecond, false, false, "times in whole seconds"),
    disk("FAT (vfat, msdos)", 0x4d44, R::InPlace, true, 2 * kSecond, true, false,
         "times in steps of 2 s, and a rewrite with its times put back is not seen"),
    disk("exFAT (the kernel's driver)", 0x2011bab0, R::InPlace, true, 10'000'000, true, false,
         "a rewrite with its times put back is not seen"),
    disk("NTFS (ntfs3, the kernel's driver)", 0x7366746e, R::InPlace, true, 100, false, false,
         "small files live inside its master file table and are overwritten there"),
    disk("NTFS (the old kernel driver)", 0x5346544e, R::InPlace, true, 100, false, false,
         "small files live inside its master file table and are overwritten there"),
    disk("UDF", 0x15013346, R::InPlace, true, 0, false, false, "writes in place"),
    {"tmpfs", TMPFS_MAGIC, nullptr, nullptr, B::HeldNode, R::InPlace, false, false, false, false, 0,
     false, true, K::Here, false, true, "in memory alone: no disk holds its data"},
    {"ramfs", RAMFS_MAGIC, nullptr, nullptr, B::HeldNode, R::InPlace, false, false, false, false,
     0, false, true, K::Here, false, false, "in memory alone: no disk holds its data"},
    {"overlayfs", OVERLAYFS_SUPER_MAGIC, nullptr, nullptr, B::HeldNode, R::Elsewhere, true, false,
     true, false, 0, false, false, K::Here, false, true,
     "a file is copied up from a lower layer as it is written: the lower copy is never reached"},
    {"eCryptfs", 0xf15f, nullptr, nullptr, B::HeldNode, R::Elsewhere, false, false, false, false,
     0, false, false, K::Unknown, false, false,
     "stacked on another folder, which keeps the data; no direct reads"},
    remote("NFS", NFS_SUPER_MAGIC, "another machine keeps the data"),
    remote("SMB (cifs)", 0xff534d42, "another machine keeps the data"),
    remote("SMB2", 0xfe534d42, "another machine keeps the data"),
    remote("SMB (old driver)", SMB_SUPER_MAGIC, "another machine keeps the data"),
    remote("9p", V9FS_MAGIC, "another machine keeps the data"),
    remote("Ceph", 0x00c36400, "another machine keeps the data"),
    remote("AFS", 0x5346414f, "another machine keeps the data"),
    remote("AFS (kAFS)", AFS_FS_MAGIC, "another machine keeps the data"),
    remote("Coda", CODA_SUPER_MAGIC, "another machine keeps the data"),
    remote("NCP", NCP_SUPER_MAGIC, "another machine keeps the data"),
    remote("OrangeFS", 0x20030528, "another machine keeps the data"),
    remote("Lustre", 0x0bd00bd0, "another machine keeps the data"),
    remote("GFS2", 0x01161970, "a disk shared with other machines"),
    remote("OCFS2", 0x7461636f, "a disk shared with other machines"),
    remote("VirtualBox shared folder (vboxsf)", 0x786f4256, "another machine keeps the data"),
    flushingAll(fuse("ntfs-3g", "fuseblk", "ntfs", B::HeldNode, K::LocalDriver, true, 0, true, true,
         "a file's times can be set back through its ntfs_times attribute, so a rewrite with its times put back is not seen")),
    flushingAll(fuse("exfat-fuse", "fuseblk", "exfat", B::HeldNode, K::LocalDriver, true, kSecond, true, true,
         "times in whole seconds, and its change time follows the modification time: a rewrite with its times put back is not seen")),
    fuse("another driver of a block device (fuseblk)", "fuseblk", nullptr, B::HeldNode,
         K::LocalDriver, true, 2 * kSecond, true, true,
         "the driver could not be told (its disk could not be read): a file changed less than 2 s before it was added is told"),
    flushingAll(fuse("fuse2fs", "fuse.fuse2fs", nullptr, B::HeldNode, K::LocalDriver, true, kSecond, false, true,
         "ext2, ext3 and ext4 served from a disk; times in whole seconds")),
    fuse("a folder passed through (bindfs, or a server whose source is a folder)", "fuse", nullptr,
         B::HeldByPath, K::Unknown, false, 0, false, true,
         "another folder keeps the data: erase the file there instead to have it counted"),
    fuse("bindfs", "fuse.bindfs", nullptr, B::HeldByPath, K::Unknown, false, 0, false, true,
         "another folder keeps the data: erase the file there instead to have it counted"),
    fuse("mergerfs", "fuse.mergerfs", nullptr, B::HeldByPath, K::Unknown, false, 0, false, true,
         "other folders keep the data: erase the file there instead to have it counted"),
    fuse("the desktop's document portal", "fuse.portal", nullptr, B::HeldByPath, K::Unknown, false,
         0, false, false, "another folder keeps the data: erase the file there instead to have it counted"),
    fuse("a network server (sshfs, rclone, s3fs, davfs2, ...)", nullptr, nullptr, B::HeldByPath,
         K::Remote, false, 0, false, false, "another machine keeps the data"),
    fuse("virtiofs", "virtiofs", nullptr, B::HeldByPath, K::Remote, false, 0, false, false,
         "another machine keeps the data"),
    kernel("proc", PROC_SUPER_MAGIC),
    kernel("sysfs", SYSFS_MAGIC),
    kernel("debugfs", DEBUGFS_MAGIC),
    kernel("tracefs", TRACEFS_MAGIC),
    kernel("configfs", 0x62656570),
    kernel("securityfs", SECURITYFS_MAGIC),
    kernel("efivarfs", EFIVARFS_MAGIC),
    kernel("cgroup", CGROUP_SUPER_MAGIC),
    kernel("cgroup2", CGROUP2_SUPER_MAGIC),
    kernel("bpf", BPF_FS_MAGIC),
    kernel("pstore", PSTOREFS_MAGIC),
    kernel("binfmt_misc", BINFMTFS_MAGIC),
    kernel("selinuxfs", SELINUX_MAGIC),
    kernel("smackfs", SMACK_MAGIC),
    kernel("apparmorfs", AAFS_MAGIC),
    kernel("nsfs", NSFS_MAGIC),
    kernel("devpts", DEVPTS_SUPER_MAGIC),
    kernel("usbfs", USBDEVICE_SUPER_MAGIC),
    kernel("resctrl", RDTGROUP_SUPER_MAGIC),
    kernel("xenfs", XENFS_SUPER_MAGIC),
    kernel("openpromfs", OPENPROM_SUPER_MAGIC),
    kernel("fusectl", 0x65735543),
    kernel("binderfs", 0x6c6f6f70),
    kernel("mqueue", 0x19800202),
};
// clang-format on

// The FUSE servers that keep their data on other machines, by the name their mounts carry
// (fuse.NAME): the network row's types.
constexpr const char* kNetworkServers[] = {
    "sshfs",     "rclone",    "s3fs",          "gcsfuse",   "davfs",
    "davfs2",    "curlftpfs", "goofys",        "blobfuse",  "blobfuse2",
    "juicefs",   "ceph-fuse", "glusterfs",     "mfs",       "lizardfs",
    "seaweedfs", "weed",      "cvmfs2",        "smbnetfs",  "httpfs2",
    "s3backer",  "s3ql",      "mountpoint-s3", "onedriver", "google-drive-ocamlfuse",
    "gdrivefs",  "dbxfs",     "webdavfs",      "ftpfs",
};

const FileSystemRow* fuseRowNamed(const char* name) {
    for (const FileSystemRow& row : kRows)
        if (row.magic == kFuseMagic && std::strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

const FileSystemRow* fuseRowOfType(const std::string& type, const char* server = nullptr) {
    for (const FileSystemRow& row : kRows)
        if (row.magic == kFuseMagic && row.fuseType && type == row.fuseType &&
            (!server || (row.fuseServer && std::strcmp(server, row.fuseServer) == 0)))
            return &row;
    return nullptr;
}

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

// The row of a kernel file system's type (statfs's f_type); null for FUSE and for a type not in
// the table.
const FileSystemRow* kernelRowOf(int64_t fsType) {
    // statfs reports the magic number in a signed field; compare its low 32 bits.
    const int64_t type = fsType & 0xffffffff;
    if (type == kFuseMagic) return nullptr;
    for (const FileSystemRow& row : kRows)
        if (row.magic == type) return &row;
    return nullptr;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// What the first sector of a block device names, as far as the two drivers of fuseblk we know
// tell apart: "ntfs", "exfat", or empty.
std::string signatureOf(const char* sector, size_t size) {
    if (size >= 11 && std::memcmp(sector + 3, "NTFS    ", 8) == 0) return "ntfs";
    if (size >= 11 && std::memcmp(sector + 3, "EXFAT   ", 8) == 0) return "exfat";
    return {};
}

}  // namespace

const FileSystemRow* fuseRowOf(const std::string& type, const std::string& source,
                               const FuseSource& found) {
    if (type == "fuseblk") {
        if (const FileSystemRow* row = fuseRowOfType(type, found.onDevice.c_str())) return row;
        return fuseRowNamed("another driver of a block device (fuseblk)");
    }
    // fuse2fs names its mount after the file system it serves, or after itself.
    if (type == "fuse.fuse2fs" || type == "fuse.ext2" || type == "fuse.ext3" || type == "fuse.ext4")
        return found.device ? fuseRowOfType("fuse.fuse2fs") : nullptr;
    if (type == "virtiofs") return fuseRowOfType(type);
    if (startsWith(type, "fuse.")) {
        const std::string server = type.substr(5);
        for (const char* network : kNetworkServers)
            if (server == network)
                return fuseRowNamed("a network server (sshfs, rclone, s3fs, davfs2, ...)");
        if (source.find("://") != std::string::npos)
            return fuseRowNamed("a network server (sshfs, rclone, s3fs, davfs2, ...)");
        return fuseRowOfType(type);
    }
    if (type == "fuse") {
        // A source written as an address (https://host/dav, s3://bucket) is another machine's.
        if (source.find("://") != std::string::npos)
            return fuseRowNamed("a network server (sshfs, rclone, s3fs, davfs2, ...)");
        if (found.folder) return fuseRowOfType(type);
    }
    return nullptr;
}

namespace {

// The file system's name for a person where it is not in the table: its number.
std::string unknownTypeName(int64_t fsType) {
    char text[32];
    std::snprintf(text, sizeof text, "type 0x%llx", (unsigned long long)(fsType & 0xffffffff));
    return text;
}

}  // namespace

int64_t FileSystemFacts::timeStep() const {
    if (!row) return 2 * kSecond;
    if (row->timeStep > 0) return row->timeStep;
    // The kernel stamps times from its coarse clock, which moves once a tick.
    struct timespec tick;
    if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) return 10'000'000;
    return std::max<int64_t>(int64_t(tick.tv_sec) * kSecond + tick.tv_nsec, 1);
}

namespace {

// What a FUSE mount's source names: a block device (and the file system on it, where its first
// sector can be read), a folder, or neither. The device's signature is read once for each
// mount and device, as every file on it asks.
FuseSource sourceOf(Posix& sys, dev_t mount, const std::string& type, const std::string& source) {
    FuseSource found;
    struct stat st;
    if (source.empty() || source.front() != '/' ||
        sys.fstatat(AT_FDCWD, source.c_str(), &st, 0) != 0)
        return found;
    found.folder = S_ISDIR(st.st_mode);
    if (!S_ISBLK(st.st_mode)) return found;
    found.device = st.st_rdev;
    if (type != "fuseblk") return found;
    static std::mutex lock;
    static std::map<std::pair<dev_t, dev_t>, std::string> known;
    const std::pair<dev_t, dev_t> key{mount, found.device};
    {
        std::lock_guard<std::mutex> hold(lock);
        if (auto at = known.find(key); at != known.end()) {
            found.onDevice = at->second;
            return found;
        }
    }
    char sector[512];
    const ssize_t got = sys.readDevice(found.device, sector, sizeof sector);
    if (got > 0) found.onDevice = signatureOf(sector, size_t(got));
    std::lock_guard<std::mutex> hold(lock);
    if (got > 0) known[key] = found.onDevice;  // one that could not be read is asked again
    return found;
}

}  // namespace

FileSystemFacts fileSystemOf(Posix& sys, int64_t fsType, dev_t device) {
    FileSystemFacts facts;
    if ((fsType & 0xffffffff) != kFuseMagic) {
        facts.row = kernelRowOf(fsType);
        facts.name = facts.row ? facts.row->name : unknownTypeName(fsType);
        return facts;
    }
    std::string type, source;
    if (!sys.mountRow(device, type, source)) {
        // Unmounted meanwhile, or no table to read: a fuseblk file carries its device's number.
        facts.row = major(device) != 0 ? fuseRowNamed("another driver of a block device (fuseblk)")
                                       : nullptr;
        facts.name =
            facts.row ? facts.row->name : "FUSE, whose row in the mount table could not be read";
        facts.device = major(device) != 0 ? device : 0;
        return facts;
    }
    const FuseSource found = sourceOf(sys, device, type, source);
    facts.row = fuseRowOf(type, source, found);
    facts.name = facts.row ? facts.row->name : type;
    // fuseblk's files carry its block device's number; other drivers get an anonymous one, and
    // their source names the device.
    if (facts.row && facts.row->keeper == Keeper::LocalDriver)
        facts.device = type == "fuseblk" ? device : found.device;
    return facts;
}

namespace {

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

bool isKernelInterface(int64_t fsType) {
    const FileSystemRow* row = kernelRowOf(fsType);
    return row && row->kernelInterface;
}

bool copiesUpOnWrite(int64_t fsType) {
    const FileSystemRow* row = kernelRowOf(fsType);
    return row && row->copiesUp;
}

bool isUserSpace(int64_t fsType) { return (fsType & 0xffffffff) == kFuseMagic; }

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

namespace {

// What a person is told of a file erased there, as the erasure decides it.
const char* verdictText(const FileSystemRow& row) {
    if (row.kernelInterface) return "never written";
    if (row.memoryOnly) return "erased (memory only)";
    if (row.keeper == Keeper::Remote) return "deleted, told: kept elsewhere";
    if (row.keeper == Keeper::Unknown) return "deleted, told: kept by another folder";
    if (row.rewrite == Rewrite::Elsewhere) return "deleted, told: not in place";
    if (row.rewrite == Rewrite::CopyOnWrite) return "erased where written in place, else told";
    if (!row.directRead) return "deleted, told: not read back";
    return "erased";
}

}  // namespace

std::string fileSystemTableText() {
    // Rows a person would read the same (what a file there is, what to know, whether tried
    // here) share a line of the table, their names joined.
    struct Line {
        std::string names;
        const FileSystemRow* row;
    };
    std::vector<Line> lines;
    for (const FileSystemRow& row : kRows) {
        if (row.kernelInterface) continue;
        const auto same = std::find_if(lines.begin(), lines.end(), [&](const Line& line) {
            return std::strcmp(verdictText(*line.row), verdictText(row)) == 0 &&
                   std::strcmp(line.row->notes, row.notes) == 0 &&
                   line.row->triedHere == row.triedHere;
        });
        if (same != lines.end())
            same->names += std::string(", ") + row.name;
        else
            lines.push_back({row.name, &row});
    }
    std::string text =
        "| file system | a file there is | what to know | tried here |\n"
        "|---|---|---|---|\n";
    for (const Line& line : lines)
        text += "| " + line.names + " | " + verdictText(*line.row) + " | " + line.row->notes +
                " | " + (line.row->triedHere ? "yes" : "no") + " |\n";
    text +=
        "| proc, sysfs and the kernel's other windows | never written | | |\n"
        "| any other type | deleted, told: its type is named | | |\n";
    return text;
}

}  // namespace core
