/*
 * Sorts file systems by the type number statfs reports and reads a file's extent map through
 * FIEMAP, to judge whether an overwrite reached the blocks that held the old data.
 * isKernelInterface and rewriteOf look only at the low 32 bits of the type. readExtents walks the
 * map in batches, ORs the extents' flags into the summary and folds each extent's logical address,
 * physical address and length into one FNV-1a digest. rewroteInPlace weighs two such summaries,
 * taken before and after a rewrite, against the Rewrite class of the file system.
 */
#include "FileSystem.h"

#include <linux/fiemap.h>
#include <linux/magic.h>

#include <algorithm>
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
};

// Extent records asked for in each FIEMAP call; a map longer than this takes several calls.
constexpr unsigned kBatch = 64;

uint64_t mix(uint64_t hash, uint64_t value) {
    // FNV-1a over the value's bytes.
    for (int i = 0; i < 8; ++i) {
        // Bytes go in low first: the value 0x0102 feeds 0x02, then 0x01, then six zero bytes.
        hash ^= (value >> (8 * i)) & 0xff;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

bool isKernelInterface(int64_t fsType) {
    // statfs reports the magic number in a signed field; compare its low 32 bits.
    const int64_t type = fsType & 0xffffffff;
    return std::find(std::begin(kKernelInterfaces), std::end(kKernelInterfaces), type) !=
           std::end(kKernelInterfaces);
}

Rewrite rewriteOf(int64_t fsType) {
    // A 32-bit type sign-extended, such as 0xffffffffca451a4e, masks to 0xca451a4e and so matches
    // kBcachefs.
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

ExtentSummary readExtents(Posix& sys, int fd, off_t length, bool sync) {
    ExtentSummary summary;
    std::vector<char> buffer(sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent));
    auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
    uint64_t start = 0;
    // The digest starts at the FNV-1a offset basis, so two maps with no extents get equal digests.
    summary.digest = 0xcbf29ce484222325ULL;
    // A zero length makes no call at all and gives a known summary with no extents.
    while (start < uint64_t(length)) {
        // Cleared each round so that nothing from the previous answer goes back into the request.
        std::fill(buffer.begin(), buffer.end(), 0);
        map->fm_start = start;
        map->fm_length = uint64_t(length) - start;
        map->fm_flags = sync ? FIEMAP_FLAG_SYNC : 0;
        map->fm_extent_count = kBatch;
        // A failing call gives a default summary, not known, which rewroteInPlace takes as unable
        // to tell.
        if (sys.fiemap(fd, map) != 0) return {};
        // Nothing mapped in the rest of the range, as with a hole up to the end, ends the walk.
        if (map->fm_mapped_extents == 0) break;
        bool last = false;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& extent = map->fm_extents[i];
            summary.shared |= (extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0;
            summary.inlined |= (extent.fe_flags & FIEMAP_EXTENT_DATA_INLINE) != 0;
            summary.unplaced |=
                (extent.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC)) != 0;
            summary.digest = mix(mix(mix(summary.digest, extent.fe_logical), extent.fe_physical),
                                 extent.fe_length);
            ++summary.extents;
            last |= (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
            // The next batch starts after this extent, so holes between extents are passed over.
            start = extent.fe_logical + extent.fe_length;
        }
        if (last) break;
    }
    // Set only when every call succeeded.
    summary.known = true;
    return summary;
}

bool rewroteInPlace(Rewrite rewrite, const ExtentSummary& before, const ExtentSummary& after) {
    if (rewrite == Rewrite::Elsewhere) return false;
    const bool told = before.known && after.known;
    // A file system without an extent map cannot tell; a copy-on-write one then gets no trust.
    if (!told) return rewrite == Rewrite::InPlace;
    // Blocks shared before the rewrite, or a different digest or count afterwards, mean the old
    // data may still be elsewhere.
    if (before.shared || !before.sameBlocks(after)) return false;
    if (rewrite == Rewrite::CopyOnWrite)  // its inline data lives in copy-on-write metadata
        return !before.inlined && !before.unplaced && !after.unplaced;
    return true;
}

}  // namespace core
