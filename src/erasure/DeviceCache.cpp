#include "DeviceCache.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <chrono>
#include <map>
#include <thread>
#include <mutex>
#include <utility>

#include "Posix.h"

namespace core {
namespace {

// The rounds of one kind of call on one device through one set of calls: how many began, and
// the outcome of the last one that ended. A caller needs a round that began after it came: the
// one under way then began before, so it waits for the next.
struct Rounds {
    uint64_t begun = 0;
    uint64_t ended = 0;  // the number of the last round that ended
    bool running = false;
    bool forming = false;  // its leader waits for others to join before it begins
    DriverFlush errors;  // of the last round that ended (a drop's in `drop` alone)
};
using RoundKey = std::pair<const Posix*, dev_t>;

// How long the leader of a driver's flush waits for other files to join it: every flush stops
// a single-threaded driver for as long as its disk takes to confirm, so fewer and larger ones
// finish a folder of small files sooner, while one file alone waits no more than this.
constexpr auto kGather = std::chrono::milliseconds(10);

std::mutex g_lock;
std::condition_variable g_changed;
std::map<RoundKey, Rounds> g_drops;
std::map<RoundKey, Rounds> g_flushes;

// Joins the rounds of `all` under `key`: waits for one that begins from now on, or leads it:
// waits `gather` for others to join, then runs `call`. The errors of the round that served the
// caller.
DriverFlush joinRound(std::map<RoundKey, Rounds>& all, const RoundKey& key,
                      std::chrono::milliseconds gather, const std::function<DriverFlush()>& call) {
    std::unique_lock<std::mutex> lock(g_lock);
    Rounds& rounds = all[key];
    // A round that is forming has not begun: it is the next, and serves this caller.
    const uint64_t needed = rounds.begun + 1;
    for (;;) {
        if (rounds.ended >= needed) return rounds.errors;
        if (!rounds.running && !rounds.forming) break;
        g_changed.wait(lock);
    }
    if (gather.count() > 0) {
        rounds.forming = true;
        lock.unlock();
        std::this_thread::sleep_for(gather);
        lock.lock();
        rounds.forming = false;
    }
    rounds.running = true;
    const uint64_t mine = ++rounds.begun;
    lock.unlock();
    DriverFlush errors;
    try {
        errors = call();
    } catch (...) {
        errors = {ENOMEM, ENOMEM};  // the only thing the calls throw: no one is left waiting
    }
    lock.lock();
    rounds.running = false;
    rounds.ended = mine;
    rounds.errors = errors;
    g_changed.notify_all();
    return errors;
}

}  // namespace

int syncData(Posix& sys, int fd) {
    if (sys.fdatasync(fd) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    return sys.fsync(fd) == 0 ? 0 : errno;
}

DriverFlush flushDriverAfterWrite(Posix& sys, int fd, dev_t mount, dev_t device) {
    // A driver that took the kernel's write-back cache would hold none of this file's pages
    // until they are written out to it.
    if (sys.writeOut(fd) != 0) return {errno, 0};
    return joinRound(g_flushes, {&sys, mount}, kGather, [&] {
        DriverFlush errors{syncData(sys, fd), 0};
        if (errors.flush == 0 && device != 0)
            errors.drop = dropDeviceCacheAfterSync(sys, device) == 0 ? 0 : errno;
        return errors;
    });
}

int dropDeviceCacheAfterSync(Posix& sys, dev_t device) {
    const int error = joinRound(g_drops, {&sys, device}, std::chrono::milliseconds(0), [&] {
                          return DriverFlush{0, sys.dropDeviceCache(device) == 0 ? 0 : errno};
                      }).drop;
    if (error == 0) return 0;
    errno = error;
    return -1;
}

}  // namespace core
