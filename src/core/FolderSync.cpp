#include "FolderSync.h"

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "Posix.h"

namespace core {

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
            syncNow(folder, state);  // no thread to be had: each folder is synced as it comes
            return;
        }
        // A sync of this folder not yet begun covers this deletion as well. Out of memory to
        // note it, the folder is synced here and now instead.
        try {
            for (Item& item : m_items)
                if (item.device == device && item.inode == inode) {
                    item.states.push_back(state);
                    m_sys.close(folder);
                    return;
                }
            m_items.push_back({folder, device, inode, {state}});
        } catch (const std::bad_alloc&) {
            lock.unlock();
            syncNow(folder, state);
            return;
        }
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

// Syncs one folder on the calling thread, with no memory to spare.
void FolderSyncQueue::syncNow(int folder, FolderSyncState* state) {
    state->error = m_sys.fsync(folder) == 0 ? 0 : errno;
    m_sys.close(folder);
    state->pending = false;
    if (m_onSynced) m_onSynced();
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
