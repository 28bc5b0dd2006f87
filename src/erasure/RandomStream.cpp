#include "RandomStream.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <random>

namespace core {
namespace {

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t splitmix(uint64_t& x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

RandomStream::RandomStream() {
    uint64_t seed[4] = {};
    if (getrandom(seed, sizeof seed, 0) != ssize_t(sizeof seed)) {
        // Very old kernels: the C++ library's source still beats a fixed seed.
        std::random_device device;
        for (auto& word : seed) word = (uint64_t(device()) << 32) ^ device();
        seed[0] ^= uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // Spread the seed so that no state word is zero.
    for (int i = 0; i < 4; ++i) m_state[i] = splitmix(seed[i]);
}

uint64_t RandomStream::next() {
    const uint64_t result = rotl(m_state[1] * 5, 7) * 9;
    const uint64_t t = m_state[1] << 17;
    m_state[2] ^= m_state[0];
    m_state[3] ^= m_state[1];
    m_state[1] ^= m_state[2];
    m_state[0] ^= m_state[3];
    m_state[2] ^= t;
    m_state[3] = rotl(m_state[3], 45);
    return result;
}

uint64_t RandomStream::below(uint64_t bound) {
    // Lemire's method: a multiply, and a redraw only in the rare uneven part.
    for (;;) {
        const unsigned __int128 product = (unsigned __int128)next() * bound;
        const uint64_t low = uint64_t(product);
        if (low >= bound || low >= (-bound) % bound) return uint64_t(product >> 64);
    }
}

void RandomStream::fill(unsigned char* out, size_t size) {
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint64_t word = next();
        std::memcpy(out + i, &word, 8);
    }
    if (i < size) {
        const uint64_t word = next();
        std::memcpy(out + i, &word, size - i);
    }
}

}  // namespace core
