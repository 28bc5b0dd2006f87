#include "ReadBack.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "Posix.h"
#include "RandomStream.h"

namespace core {

uint64_t digestOf(const unsigned char* data, size_t size) {
    uint64_t hash = 0x9e3779b97f4a7c15ULL ^ size;
    const auto mix = [&hash](uint64_t word) {
        hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
        hash ^= hash >> 32;
    };
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        mix(word);
    }
    if (i < size) {
        uint64_t word = 0;
        std::memcpy(&word, data + i, size - i);
        mix(word);
    }
    return hash;
}

namespace {

constexpr off_t kWindow = 1 << 20;        // one block is drawn in each MiB written
constexpr size_t kLargestUnit = 1 << 16;  // no device reads in larger units than this
constexpr int kDropTries = 10;            // asked to drop a page, and looked at again
constexpr size_t kReaders = 8;            // reads at once, for a large sample
constexpr size_t kReadersFrom = 64;       // blocks in a sample from which it is read by several

bool powerOfTwo(size_t value) { return value && (value & (value - 1)) == 0; }

struct FreeAligned {
    void operator()(unsigned char* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<unsigned char, FreeAligned>;

}  // namespace

size_t readBackUnit(Posix& sys, int fd, const struct stat& st) {
    const int logical = sys.directReadUnit(fd, st.st_dev);
    if (logical > 0 && powerOfTwo(size_t(logical)) && size_t(logical) <= kLargestUnit)
        return size_t(logical);
    size_t unit = 512;
    while (unit < kLargestUnit && unit * 2 <= size_t(std::max<blksize_t>(st.st_blksize, 0)))
        unit *= 2;
    return unit;
}

WrittenSample::WrittenSample(size_t unit, RandomStream& random)
    : m_unit(powerOfTwo(unit) ? std::min(unit, kLargestUnit) : 4096), m_random(random) {}

void WrittenSample::restart() {
    m_blocks.clear();
    m_end = 0;
    m_window = -1;
    m_offered = 0;
    m_drawn = false;
    m_pendingStart = -1;
}

// A whole block, or the part of one that was written: kept when it ends a range; otherwise
// drawn with even chances among the other blocks of its MiB (one held, replaced by the n-th
// offered with a chance of 1/n), so that the place is known only once the MiB is written.
void WrittenSample::offer(off_t offset, const unsigned char* data, size_t length, bool keep) {
    const int64_t window = offset / kWindow;
    if (window != m_window) {
        closeWindow();
        m_window = window;
    }
    if (keep) {
        m_blocks.push_back({offset, uint32_t(length), digestOf(data, length)});
        return;
    }
    if (m_random.below(++m_offered) == 0) {
        m_draw = {offset, uint32_t(length), digestOf(data, length)};
        m_drawn = true;
    }
}

void WrittenSample::closeWindow() {
    if (m_drawn) m_blocks.push_back(m_draw);
    m_drawn = false;
    m_offered = 0;
}

void WrittenSample::closePending() {
    if (m_pendingStart < 0) return;
    offer(m_pendingFrom, m_pending.data() + (m_pendingFrom - m_pendingStart),
          size_t(m_pendingTo - m_pendingFrom), m_pendingKept);
    m_pendingStart = -1;
}

void WrittenSample::add(off_t offset, const unsigned char* data, size_t size, bool lastOfRange) {
    const off_t end = offset + off_t(size), unit = off_t(m_unit);
    m_end = std::max(m_end, end);
    off_t at = offset;
    // A block begun by the piece before goes on in this one; the data's last block, whose slack
    // is written next, is one such.
    if (m_pendingStart >= 0 && (m_pendingTo != offset || m_pendingStart != offset / unit * unit))
        closePending();
    if (m_pendingStart < 0 && at % unit != 0) {
        m_pending.resize(m_unit);
        m_pendingStart = at / unit * unit;
        m_pendingFrom = m_pendingTo = at;
        m_pendingKept = false;
    }
    if (m_pendingStart >= 0) {
        const off_t to = std::min(end, m_pendingStart + unit);
        std::memcpy(m_pending.data() + (at - m_pendingStart), data, size_t(to - at));
        m_pendingTo = to;
        at = to;
        m_pendingKept |= lastOfRange && at == end;
        if (at == m_pendingStart + unit) closePending();
    }
    for (; at + unit <= end; at += unit)
        offer(at, data + (at - offset), m_unit, lastOfRange && at + unit == end);
    if (at < end) {  // the piece ends inside a block: the next one may complete it
        m_pending.resize(m_unit);
        m_pendingStart = at;
        m_pendingFrom = at;
        m_pendingTo = end;
        m_pendingKept = lastOfRange;
        std::memcpy(m_pending.data(), data + (at - offset), size_t(end - at));
    }
}

// Reads sampled blocks [first, first + count), which lie within kLargestUnit of each other, back
// from the disk in one read, in `unit` or, where the device refuses that, in a larger one (kept
// for the blocks after them), into `buffer`, and compares each. One read where several would do
// is one request fewer for a FUSE driver, which answers each in turn.
WrittenSample::Outcome WrittenSample::readBack(Posix& sys, int fd, const Block* first,
                                               size_t count, size_t& unit, unsigned char* buffer,
                                               int& error) {
    const Block& last = first[count - 1];
    const off_t end = last.offset + off_t(last.length);
    off_t start;
    size_t span;
    const auto place = [&] {
        start = first->offset / off_t(unit) * off_t(unit);
        span = size_t((end - start + off_t(unit) - 1) / off_t(unit)) * unit;
    };
    place();
    // A page another program holds mapped is not dropped: such a sample cannot be read from
    // the disk. A page the system itself still held a moment (its writeback ending on another
    // processor) goes when asked again.
    int cached = sys.cachedPages(fd, start, span);
    // The system drops only whole pages, or larger runs of pages it keeps as one, that lie
    // inside the range it is given; a block's own range would keep the page that holds it. The
    // whole file is asked again: what is not cached costs nothing.
    for (int tries = 0; cached == 1 && tries < kDropTries; ++tries) {
        // Waits of 1, 2, 4 ... 256 ms: half a second in all, for a busy machine.
        if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1 << (tries - 1)));
        if (sys.fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) break;
        cached = sys.cachedPages(fd, start, span);
    }
    if (cached != 0) {
        error = cached < 0 ? errno : EBUSY;
        return Outcome::NotReadBack;
    }
    ssize_t got;
    for (;;) {
        got = span <= kLargestUnit ? sys.pread(fd, buffer, span, start) : -1;
        if (got >= 0) break;
        if (span > kLargestUnit) errno = EINVAL;  // its unit grew past what one read holds
        if (errno == EINTR) continue;
        // Refused for its size or place: the device's blocks are larger than it said.
        if (errno != EINVAL || unit >= kLargestUnit) break;
        unit *= 2;
        place();
    }
    if (got < 0) {
        error = errno;
        return errno == EINVAL ? Outcome::NotReadBack : Outcome::NotKept;
    }
    for (const Block* block = first; block != first + count; ++block) {
        const off_t from = block->offset - start;
        if (got < from + off_t(block->length) ||
            digestOf(buffer + from, block->length) != block->digest)
            return Outcome::NotKept;
    }
    return Outcome::Kept;
}

WrittenSample::Outcome WrittenSample::check(Posix& sys, int fd, int flags, int& error) {
    error = 0;
    closePending();
    closeWindow();
    if (m_blocks.empty()) return Outcome::Kept;
    // In the file's order, so that neighbours can be read together (a MiB's drawn block is
    // noted only once its MiB is done, after the blocks that follow it).
    std::sort(m_blocks.begin(), m_blocks.end(),
              [](const Block& a, const Block& b) { return a.offset < b.offset; });
    if (sys.setStatusFlags(fd, flags | O_DIRECT) != 0) {
        if (errno == EINVAL) return Outcome::CannotTell;
        error = errno;
        return Outcome::NotReadBack;
    }
    // What was written is on the disk by now, so the pages that hold it are clean and can go.
    // Some file systems (btrfs on a file without copy-on-write) answer a direct read from them.
    if ((error = sys.fadvise(fd, 0, 0, POSIX_FADV_DONTNEED)) != 0) return Outcome::NotReadBack;
    // A large sample is read by several readers at once, which keeps the disk's queue full: one
    // read after another waits out each read's whole latency. Where no thread can be had, the
    // worker reads alone.
    const size_t readers = m_blocks.size() >= kReadersFrom ? kReaders : 1;
    std::vector<Outcome> outcomes(readers, Outcome::Kept);
    std::vector<int> errors(readers, 0);
    std::atomic<bool> failed{false};
    const auto read = [&](size_t reader) {
        // One buffer for each thread, as a fresh aligned one is mapped and unmapped each time,
        // which makes every thread of the process wait on its memory map.
        thread_local AlignedBuffer buffer(
            static_cast<unsigned char*>(std::aligned_alloc(kLargestUnit, kLargestUnit)));
        if (!buffer) {
            errors[reader] = ENOMEM;
            outcomes[reader] = Outcome::NotReadBack;
            failed = true;
            return;
        }
        size_t unit = m_unit;
        for (size_t i = reader; i < m_blocks.size() && !failed; i += readers) {
            // Alone, a reader takes the blocks that follow within one read's reach with it, in
            // the same MiB: each MiB's sample is read where that MiB lies.
            size_t count = 1;
            while (readers == 1 && i + count < m_blocks.size() &&
                   m_blocks[i + count].offset / kWindow == m_blocks[i].offset / kWindow &&
                   m_blocks[i + count].offset + off_t(m_blocks[i + count].length) -
                           m_blocks[i].offset / off_t(unit) * off_t(unit) <=
                       off_t(kLargestUnit / 2))
                ++count;
            outcomes[reader] =
                readBack(sys, fd, &m_blocks[i], count, unit, buffer.get(), errors[reader]);
            // Refused for its size once the unit grew: each block on its own.
            if (count > 1 && outcomes[reader] == Outcome::NotReadBack && errors[reader] == EINVAL)
                for (size_t one = 0; one < count; ++one)
                    if ((outcomes[reader] = readBack(sys, fd, &m_blocks[i + one], 1, unit,
                                                     buffer.get(), errors[reader])) !=
                        Outcome::Kept)
                        break;
            if (outcomes[reader] != Outcome::Kept) failed = true;
            i += count - 1;
        }
    };
    std::vector<std::thread> threads;
    size_t started = 1;
    for (; started < readers; ++started) {
        try {
            threads.emplace_back(read, started);
        } catch (const std::system_error&) {
            break;
        }
    }
    read(0);
    for (size_t left = started; left < readers; ++left) read(left);  // no thread for them
    for (std::thread& thread : threads) thread.join();
    for (size_t reader = 0; reader < readers; ++reader)
        if (outcomes[reader] != Outcome::Kept) {
            error = errors[reader];
            return outcomes[reader];
        }
    return Outcome::Kept;
}

}  // namespace core
