#include "FolderSync.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "Posix.h"

namespace core {
namespace {

// A readable descriptor of the file system that the folder (open by its path only) lies on:
// the nearest folder above it on the same file system that may be read. -1 with errno where
// there is none (the folder is the file system's root, or nothing above it may be read).
int readableAbove(Posix& sys, int folder, dev_t device) {
    int current = folder, found = -1, error = EACCES;
    // Deep enough for any real path; ".." always leads up, to the root at last.
    for (int depth = 0; depth < 256 && found < 0; ++depth) {
        int next = sys.openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool readable = next >= 0;
        if (!readable && errno == EACCES)
            next = sys.openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) {
            error = errno;
            break;
        }
        struct stat here, there;
        if (sys.fstat(current, &here) != 0 || sys.fstat(next, &there) != 0) {
            error = errno;
            sys.close(next);
            break;
        }
        // Out of the file system, or at the top of all, where ".." is the folder itself.
        if (there.st_dev != device ||
            (there.st_ino == here.st_ino && there.st_dev == here.st_dev)) {
            sys.close(next);
            break;
        }
        if (current != folder) sys.close(current);
        current = next;
        if (readable) found = next;
    }
    if (current != folder && current != found) sys.close(current);
    if (found < 0) errno = error;
    return found;
}

// How long after one round of syncs the next may begin, unless it covers this many deletions.
constexpr auto kBetweenRounds = std::chrono::milliseconds(20);
constexpr size_t kEnoughForARound = 32;

// What failed, as the run's end names it.
const char kFolderSync[] = "a folder's sync";
const char kFileSystemSync[] = "the file system's sync";

// fsync, then fstat on the same descriptor; 0 or the first errno.
int syncAndLook(Posix& sys, int folder) {
    if (sys.fsync(folder) != 0) return errno;
    struct stat st;
    return sys.fstat(folder, &st) == 0 ? 0 : errno;
}

}  // namespace

bool writeFailure(int error) {
    switch (error) {
        case 0:
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
        case EACCES:
        case EPERM:
        case EBUSY:
        case ETXTBSY:
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case EINTR:
            return false;
        default:
            return true;
    }
}

int syncFolder(Posix& sys, int folder, bool readable) {
    if (readable) {
        if (const int error = syncAndLook(sys, folder)) return error;
        // Opened before the file was written: its syncfs sees any write error on the file
        // system since.
        return sys.syncfs(folder) == 0 ? 0 : errno;
    }
    struct stat st;
    if (sys.fstat(folder, &st) != 0) return errno;
    const int above = readableAbove(sys, folder, st.st_dev);
    if (above < 0) return errno;
    const int error = sys.syncfs(above) == 0 ? 0 : errno;
    sys.close(above);
    return error;
}

FolderSyncQueue::FolderSyncQueue(Posix& sys, std::function<void()> onSynced)
    : m_sys(sys), m_onSynced(std::move(onSynced)) {}

FolderSyncQueue::~FolderSyncQueue() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
    }
    m_added.notify_all();
    if (m_thread.joinable()) m_thread.join();
    for (const auto& [device, fileSystem] : m_fileSystems)
        if (fileSystem.fd >= 0) m_sys.close(fileSystem.fd);
}

void FolderSyncQueue::enter(int folder, bool readable, dev_t device) {
    const std::lock_guard<std::mutex> lock(m_fileSystemsMutex);
    FileSystem& fileSystem = m_fileSystems[device];
    if (fileSystem.fd >= 0) return;
    // A copy of the folder's own descriptor, opened before anything of this file was written.
    // Where none could be had yet (out of descriptors), a later file tries again.
    fileSystem.fd = readable ? m_sys.duplicate(folder) : readableAbove(m_sys, folder, device);
    fileSystem.openError = fileSystem.fd < 0 ? errno : 0;
}

int FolderSyncQueue::failure(dev_t device) {
    const std::lock_guard<std::mutex> lock(m_fileSystemsMutex);
    const auto found = m_fileSystems.find(device);
    const int noted = found == m_fileSystems.end() ? 0 : found->second.failure;
    return noted ? noted : m_unnoted;
}

void FolderSyncQueue::fail(dev_t device, int error, const char* what) {
    const std::lock_guard<std::mutex> lock(m_fileSystemsMutex);
    try {
        FileSystem& fileSystem = m_fileSystems[device];
        if (fileSystem.failure) return;
        fileSystem.failure = error ? error : EIO;
        fileSystem.failed = what;
    } catch (const std::bad_alloc&) {
        // No memory to note it for its file system: every file system is taken as failed from
        // now on, which counts too few files rather than too many.
        if (!m_unnoted) m_unnoted = error ? error : EIO;
    }
}

std::vector<FolderSyncQueue::Failure> FolderSyncQueue::failures() {
    const std::lock_guard<std::mutex> lock(m_fileSystemsMutex);
    std::vector<Failure> failures;
    for (const auto& [device, fileSystem] : m_fileSystems)
        if (fileSystem.failure) failures.push_back({device, fileSystem.failure, fileSystem.failed});
    return failures;
}

void FolderSyncQueue::hurry() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.empty()) return;
        m_hurry = true;
    }
    m_added.notify_all();
}

void FolderSyncQueue::add(int folder, bool readable, dev_t device, ino_t inode,
                          FolderSyncState* state) {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The thread starts with the first folder, so that under a limit on processes the
        // workers, which come first, get what threads there are.
        if (!m_thread.joinable() && !m_noThread) {
            try {
                m_thread = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                m_noThread = true;
            }
        }
        if (m_noThread) {
            lock.unlock();
            syncNow(folder, readable, device, state);  // no thread: each folder synced as it comes
            return;
        }
        // A sync of this folder not yet begun covers this deletion as well. Out of memory to
        // note it, the folder is synced here and now instead.
        try {
            for (Item& item : m_items)
                if (item.device == device && item.inode == inode) {
                    item.states.push_back(state);
                    ++m_waiting;
                    // A readable descriptor is worth more than one by path alone.
                    if (readable && !item.readable) {
                        std::swap(item.fd, folder);
                        item.readable = true;
                    }
                    m_sys.close(folder);
                    if (m_waiting >= kEnoughForARound) m_added.notify_all();
                    return;
                }
            m_items.push_back({folder, readable, device, inode, {state}});
            ++m_waiting;
        } catch (const std::bad_alloc&) {
            lock.unlock();
            syncNow(folder, readable, device, state);
            return;
        }
    }
    m_added.notify_all();
}

void FolderSyncQueue::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::chrono::steady_clock::time_point lastRound;
    for (;;) {
        m_added.wait(lock, [this] { return !m_items.empty() || m_closing; });
        if (m_items.empty()) return;  // closing, and nothing left to sync
        // Rounds begin a while apart, so that the folders handed over meanwhile share one
        // syncfs of their file system, which writes out all it holds: one round every few
        // files made the run half as slow again over small files in many folders. A round
        // that covers enough deletions goes at once: their outcomes hold up the run's room.
        m_added.wait_until(lock, lastRound + kBetweenRounds, [this] {
            return m_closing || m_hurry || m_waiting >= kEnoughForARound;
        });
        lastRound = std::chrono::steady_clock::now();
        m_waiting = 0;
        m_hurry = false;
        std::vector<Item> items;
        items.swap(m_items);
        lock.unlock();
        try {
            syncAll(items);
        } catch (const std::bad_alloc&) {
            // Nothing of the round was done: each folder is synced alone, needing no memory.
            for (Item& item : items) syncAlone(item);
            if (m_onSynced) m_onSynced();
        }
        lock.lock();
    }
}

// Syncs one folder on the calling thread, with no memory to spare: confirmed as any other,
// and not counted where its file system failed before.
void FolderSyncQueue::syncNow(int folder, bool readable, dev_t device, FolderSyncState* state) {
    const int error = syncFolder(m_sys, folder, readable);
    m_sys.close(folder);
    if (error) fail(device, error, kFolderSync);
    const int before = error ? 0 : failure(device);
    state->failedBefore = before != 0;
    state->error = error ? error : before;
    state->pending = false;
    if (m_onSynced) m_onSynced();
}

// Syncs one folder of a round alone, for when the round had no memory: as syncNow does, for
// each deletion it covers.
void FolderSyncQueue::syncAlone(Item& item) {
    const int error = syncFolder(m_sys, item.fd, item.readable);
    m_sys.close(item.fd);
    if (error) fail(item.device, error, kFolderSync);
    const int before = error ? 0 : failure(item.device);
    for (FolderSyncState* state : item.states) {
        state->failedBefore = before != 0;
        state->error = error ? error : before;
        state->pending = false;
    }
}

// One fsync for each folder, confirmed on its descriptor, then one syncfs for each file system
// of the round, on the descriptor it was given as its first file started. Each deletion is then
// told how it went: its own sync's failure, or else the file system's, if any so far.
void FolderSyncQueue::syncAll(std::vector<Item>& items) {
    // All the memory the round needs is taken first: out of it, nothing was done yet.
    std::vector<int> errors(items.size(), 0);
    struct Synced {
        dev_t device;
        bool done = false;  // false: there was no descriptor to sync it through
        int error = 0;
    };
    std::vector<Synced> synced;
    synced.reserve(items.size());
    for (const Item& item : items)
        if (std::none_of(synced.begin(), synced.end(),
                         [&](const Synced& each) { return each.device == item.device; }))
            synced.push_back({item.device});
    const auto of = [&](dev_t device) -> const Synced& {
        return *std::find_if(synced.begin(), synced.end(),
                             [&](const Synced& each) { return each.device == device; });
    };
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].readable) errors[i] = syncAndLook(m_sys, items[i].fd);
    for (Synced& fileSystem : synced) {
        const dev_t device = fileSystem.device;
        int fd = -1, error = EACCES;
        {
            const std::lock_guard<std::mutex> lock(m_fileSystemsMutex);
            const auto found = m_fileSystems.find(device);
            if (found != m_fileSystems.end()) {
                fd = found->second.fd;
                if (found->second.openError) error = found->second.openError;
            }
        }
        // With no descriptor of its own (none could be opened), a readable folder of the round
        // on it serves; it was opened before its file was written.
        for (size_t i = 0; fd < 0 && i < items.size(); ++i)
            if (items[i].device == device && items[i].readable) fd = items[i].fd;
        // The folders are closed first: others wait for descriptors meanwhile.
        for (Item& item : items)
            if (item.device == device && item.fd != fd) m_sys.close(std::exchange(item.fd, -1));
        fileSystem.done = fd >= 0;
        fileSystem.error = fd < 0 ? error : m_sys.syncfs(fd) == 0 ? 0 : errno;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        const Synced& fileSystem = of(items[i].device);
        // Only a folder that could not be reached has not made its file system fail.
        if (errors[i] || (fileSystem.done && fileSystem.error))
            fail(items[i].device, errors[i] ? errors[i] : fileSystem.error,
                 errors[i] ? kFolderSync : kFileSystemSync);
    }
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        if (item.fd >= 0) m_sys.close(item.fd);
        const int own = errors[i] ? errors[i] : of(item.device).error;
        const int before = own ? 0 : failure(item.device);
        for (FolderSyncState* state : item.states) {
            state->error = own ? own : before;
            state->failedBefore = before != 0;
            state->pending = false;
        }
    }
    if (m_onSynced) m_onSynced();
}

}  // namespace core
