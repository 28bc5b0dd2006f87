#pragma once

#include <sys/types.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

namespace core {

class Posix;

// What the disk must give back once the overwrite is synced: a digest of some of the blocks
// written, taken as they are written. A device may acknowledge a write and keep nothing (a
// lying cache, a fake-capacity stick), so the sync alone proves nothing.
//
// The sample is the last block of every range written (an extent, or a stretch of data between
// holes), of each of the first 64 pieces (a piece is at most the overwrite's buffer, 1 MiB), and
// of every 16th piece after those. Pieces are written in the file's order and each is pushed to
// the disk as it is done, so the last block of the file is the last to reach the device: a
// device that drops every write from some moment on loses it, and that is always read back.
// A device that loses some writes and keeps later ones is caught only where a lost write held a
// sampled block.
class WrittenSample {
public:
    static constexpr size_t kBlock = 4096;  // read back whole: aligned for any device

    // Notes the piece [offset, offset + size) just written from `data`; `lastOfRange` when no
    // piece follows it in the same range.
    void add(off_t offset, const unsigned char* data, size_t size, bool lastOfRange);
    // Where the last piece written ended, or `atLeast` when that is further.
    off_t end(off_t atLeast) const { return std::max(m_end, atLeast); }

    enum class Outcome {
        Kept,       // every sampled block reads back as written
        NotKept,    // one did not, or could not be read back (error says why, when a call failed)
        CannotTell  // the file system takes no direct reads (tmpfs): its RAM was overwritten
    };
    // Reads the sample back from the device, past the page cache, through the open file, whose
    // status flags (F_GETFL) are `flags`. The file is left reading and writing directly: what
    // follows is cutting and closing it.
    Outcome check(Posix& sys, int fd, int flags, int& error) const;

private:
    struct Block {
        off_t offset;
        size_t length;
        uint64_t digest;
    };
    std::vector<Block> m_blocks;
    off_t m_end = 0;
    unsigned m_pieces = 0;
};

}  // namespace core
