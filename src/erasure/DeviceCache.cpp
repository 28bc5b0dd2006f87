#include "DeviceCache.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "Posix.h"

namespace core {
namespace {

// The drops of one device through one set of calls: how many began, and the outcome of the
// last one that ended. A caller needs a drop that began after its own sync: the one under way
// when it comes began before, so it waits for the next.
struct Drops {
    uint64_t begun = 0;
    uint64_t ended = 0;  // the number of the last drop that ended
    bool running = false;
    int error = 0;  // of the last drop that ended
};

std::mutex g_lock;
std::condition_variable g_changed;
std::map<std::pair<const Posix*, dev_t>, Drops> g_drops;

}  // namespace

int dropDeviceCacheAfterSync(Posix& sys, dev_t device) {
    std::unique_lock<std::mutex> lock(g_lock);
    Drops& drops = g_drops[{&sys, device}];
    // The first drop to begin from now on serves this caller.
    const uint64_t needed = drops.begun + 1;
    for (;;) {
        if (drops.ended >= needed) {
            if (drops.error == 0) return 0;
            errno = drops.error;
            return -1;
        }
        if (!drops.running) break;
        g_changed.wait(lock);
    }
    drops.running = true;
    const uint64_t mine = ++drops.begun;
    lock.unlock();
    const int error = sys.dropDeviceCache(device) == 0 ? 0 : errno;
    lock.lock();
    drops.running = false;
    drops.ended = mine;
    drops.error = error;
    g_changed.notify_all();
    if (error == 0) return 0;
    errno = error;
    return -1;
}

}  // namespace core
