#include "ReadBack.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>

#include "Posix.h"

namespace core {
namespace {

constexpr size_t kSector = 512;    // the smallest unit a device reads directly
constexpr unsigned kEveryPieceUpTo = 64;  // the first pieces are each sampled
constexpr unsigned kEveryPiece = 16;      // past those, pieces between samples

uint64_t digestOf(const unsigned char* data, size_t size) {
    uint64_t hash = 0x9e3779b97f4a7c15ULL ^ size;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
        hash ^= hash >> 32;
    }
    return hash;
}

struct FreeAligned {
    void operator()(unsigned char* p) const { std::free(p); }
};

}  // namespace

void WrittenSample::add(off_t offset, const unsigned char* data, size_t size, bool lastOfRange) {
    // The last whole aligned block of the piece; in a piece smaller than that, its last whole
    // sector. Direct reads take aligned places only.
    const off_t end = offset + off_t(size);
    m_end = std::max(m_end, end);
    ++m_pieces;
    if (m_pieces > kEveryPieceUpTo && m_pieces % kEveryPiece != 0 && !lastOfRange) return;
    for (const size_t unit : {kBlock, kSector}) {
        const off_t last = end / off_t(unit) * off_t(unit) - off_t(unit);
        if (last < offset) continue;
        m_blocks.push_back({last, unit, digestOf(data + (last - offset), unit)});
        return;
    }
}

WrittenSample::Outcome WrittenSample::check(Posix& sys, int fd, int flags, int& error) const {
    error = 0;
    if (m_blocks.empty()) return Outcome::Kept;
    if (sys.setStatusFlags(fd, flags | O_DIRECT) != 0) {
        if (errno == EINVAL) return Outcome::CannotTell;
        error = errno;
        return Outcome::NotKept;
    }
    std::unique_ptr<unsigned char, FreeAligned> buffer(
        static_cast<unsigned char*>(std::aligned_alloc(kBlock, kBlock)));
    if (!buffer) {
        error = ENOMEM;
        return Outcome::NotKept;
    }
    Outcome outcome = Outcome::Kept;
    for (const Block& block : m_blocks) {
        const size_t length = block.length;
        ssize_t got;
        do got = sys.pread(fd, buffer.get(), length, block.offset);
        while (got < 0 && errno == EINTR);
        if (got < 0 && errno == EINVAL) {
            outcome = Outcome::CannotTell;  // the device's blocks are larger than asked
            break;
        }
        if (got < 0) {
            error = errno;
            outcome = Outcome::NotKept;
            break;
        }
        if (got != ssize_t(length) || digestOf(buffer.get(), length) != block.digest) {
            outcome = Outcome::NotKept;
            break;
        }
    }
    return outcome;
}

}  // namespace core
