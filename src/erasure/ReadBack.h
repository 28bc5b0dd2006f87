#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace core {

// A digest of the bytes and their count, to tell whether what is read is what was noted (not a
// cryptographic one: the bytes are the program's own, or a file's as listed).
uint64_t digestOf(const unsigned char* data, size_t size);

class Posix;
class RandomStream;

// What the disk must give back once the overwrite is synced: a digest of some of the blocks
// written, taken as they are written. A device may acknowledge a write and keep nothing (a
// lying cache, a fake-capacity stick), so the sync alone proves nothing.
//
// The sample is the last block of every range written (an extent, or a stretch of data between
// holes), and one other block in every MiB of the file written, at a place drawn from the
// program's random stream as the MiB is written (so a device cannot know in advance which
// blocks will be asked for and keep just those). Pieces are written in the file's order and
// each is pushed to the disk as it is done, so the last block of the file is the last to reach
// the device: a device that drops every write from some moment on loses it, and that is always
// read back. A device that loses a MiB or more anywhere is caught; one that loses less than a
// MiB is caught as often as its lost blocks are drawn.
//
// A block is the unit the device reads directly, so that no sample is ever too small for it: a
// small file or a file's last block is read as the whole block that holds it (its slack, past
// the end of the data, is written too) and compared in full.
class WrittenSample {
public:
    // `unit`: the size of a direct read on the file's device, a power of two (see
    // readBackUnit); places are drawn from `random`.
    WrittenSample(size_t unit, RandomStream& random);

    // Notes the piece [offset, offset + size) just written from `data`; `lastOfRange` when no
    // piece follows it in the same range.
    void add(off_t offset, const unsigned char* data, size_t size, bool lastOfRange);
    // Where the last piece written ended, or `atLeast` when that is further.
    off_t end(off_t atLeast) const { return std::max(m_end, atLeast); }
    // Forgets every piece noted: the overwrite starts again from the beginning.
    void restart();

    enum class Outcome {
        Kept,         // every sampled block reads back as written
        NotKept,      // one did not, or could not be read (error says why, when a call failed)
        NotReadBack,  // the disk could not be asked past the cache (error says why)
        CannotTell    // the file system takes no direct reads (tmpfs): its RAM was overwritten
    };
    // Drops the file's cached pages (which some file systems answer direct reads from), makes
    // sure those of the sample are gone, and reads the sample back from the device through the
    // open file, whose status flags (F_GETFL) are `flags`; a large sample by several threads at
    // once. A read refused for its size is made again in a larger unit. The file is left
    // reading and writing directly: what follows is cutting and closing it.
    Outcome check(Posix& sys, int fd, int flags, int& error);

private:
    // A sampled stretch of the file, inside one block of the unit it was noted in.
    struct Block {
        off_t offset;
        uint32_t length;
        uint64_t digest;
    };
    Outcome readBack(Posix& sys, int fd, const Block* first, size_t count, size_t& unit,
                     unsigned char* buffer, int& error);
    void offer(off_t offset, const unsigned char* data, size_t length, bool keep);
    void closePending();
    void closeWindow();

    size_t m_unit;
    RandomStream& m_random;
    std::vector<Block> m_blocks;
    off_t m_end = 0;
    // The MiB being written: how many blocks of it were offered, and the one drawn so far.
    int64_t m_window = -1;
    uint64_t m_offered = 0;
    bool m_drawn = false;
    Block m_draw{};
    // A block written in part so far, where the next piece may go on with it.
    std::vector<unsigned char> m_pending;
    off_t m_pendingStart = -1, m_pendingFrom = 0, m_pendingTo = 0;
    bool m_pendingKept = false;  // the last block of a range: always read back
};

// The unit of direct reads for the open file: as the kernel gives it, or its device's logical
// block size, or where neither can be asked (a file system of no single device: btrfs, FUSE),
// the file system's block size, which is never smaller.
size_t readBackUnit(Posix& sys, int fd, const struct stat& st);

}  // namespace core
