#include "FolderSync.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "Posix.h"

namespace core {
namespace {

// One folder's syncs: each deletion takes a ticket; a sync started after a ticket was taken
// covers it.
struct Folder {
    unsigned long long taken = 0;   // tickets handed out
    unsigned long long covered = 0;  // every ticket up to this one is synced
    bool syncing = false;
    struct Failure {
        unsigned long long from, to;  // the tickets the failed sync was meant to cover
        int error;
    };
    std::vector<Failure> failures;  // rare; gone with the folder's last user
    int users = 0;
};

std::mutex folderMutex;
std::condition_variable folderSynced;
std::map<std::pair<dev_t, ino_t>, Folder> folders;

}  // namespace

int syncFolder(Posix& sys, int fd, dev_t device, ino_t inode) {
    std::unique_lock<std::mutex> lock(folderMutex);
    const auto key = std::make_pair(device, inode);
    Folder& folder = folders[key];
    ++folder.users;
    const unsigned long long ticket = ++folder.taken;
    int result = 0;
    while (folder.covered < ticket) {
        if (folder.syncing) {
            folderSynced.wait(lock);
            continue;
        }
        folder.syncing = true;
        const unsigned long long upTo = folder.taken;
        const unsigned long long from = folder.covered + 1;
        lock.unlock();
        const int error = sys.fsync(fd) == 0 ? 0 : errno;
        lock.lock();
        folder.syncing = false;
        folder.covered = upTo;
        if (error) folder.failures.push_back({from, upTo, error});
        folderSynced.notify_all();
    }
    for (const Folder::Failure& failure : folder.failures)
        if (ticket >= failure.from && ticket <= failure.to) result = failure.error;
    if (--folder.users == 0) folders.erase(key);
    return result;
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
}

void FolderSyncQueue::add(int folder, dev_t device, ino_t inode, FolderSyncState* state) {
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
            std::vector<Item> one{{folder, device, inode, {state}}};
            syncAll(one);  // no thread to be had: each folder is synced as it comes
            return;
        }
        // A sync of this folder not yet begun covers this deletion as well.
        for (Item& item : m_items)
            if (item.device == device && item.inode == inode) {
                item.states.push_back(state);
                m_sys.close(folder);
                return;
            }
        m_items.push_back({folder, device, inode, {state}});
    }
    m_added.notify_all();
}

void FolderSyncQueue::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_added.wait(lock, [this] { return !m_items.empty() || m_closing; });
        if (m_items.empty()) return;  // closing, and nothing left to sync
        std::vector<Item> items;
        items.swap(m_items);
        lock.unlock();
        syncAll(items);
        lock.lock();
    }
}

// One sync for each folder; its descriptor is closed, and each deletion told how it went.
void FolderSyncQueue::syncAll(std::vector<Item>& items) {
    for (const Item& item : items) {
        const int error = m_sys.fsync(item.fd) == 0 ? 0 : errno;
        m_sys.close(item.fd);
        for (FolderSyncState* state : item.states) {
            state->error = error;
            state->pending = false;
        }
    }
    if (m_onSynced) m_onSynced();
}

}  // namespace core
