#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

// A fast pseudo-random byte stream (xoshiro256**), seeded from the system's random source.
// Not for secrets: it only has to leave nothing of the old content, faster than a disk writes.
class RandomStream {
public:
    RandomStream();
    void fill(unsigned char* out, size_t size);
    // A number drawn evenly from [0, bound); bound must not be 0.
    uint64_t below(uint64_t bound);

private:
    uint64_t next();
    uint64_t m_state[4];
};

}  // namespace core
