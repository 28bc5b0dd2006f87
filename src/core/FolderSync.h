#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

class Posix;

// Where a deletion handed to a FolderSyncQueue stands.
struct FolderSyncState {
    std::atomic<bool> pending{false};  // set before the hand-over, cleared once synced
    std::atomic<int> error{0};         // errno of the sync that covered it
};

// Makes the deletions of a run durable (a name deleted but not yet written to the disk comes
// back after a power cut), on a thread of its own: a worker hands the folder over and goes on to
// its next file, and one sync covers every deletion handed over before it began.
// Where no thread can be had, each folder is synced as it comes.
class FolderSyncQueue {
public:
    // `onSynced` is called on the queue's thread after each round of syncs.
    FolderSyncQueue(Posix& sys, std::function<void()> onSynced);
    // Syncs whatever was handed over, then ends the thread.
    ~FolderSyncQueue();
    FolderSyncQueue(const FolderSyncQueue&) = delete;
    FolderSyncQueue& operator=(const FolderSyncQueue&) = delete;

    // Takes over the open folder, which it closes once synced; `state->pending` must be set.
    void add(int folder, dev_t device, ino_t inode, FolderSyncState* state);

private:
    // A folder to sync, and the deletions its sync covers: one descriptor is kept for each
    // folder waiting, however many files in it are.
    struct Item {
        int fd;
        dev_t device;
        ino_t inode;
        std::vector<FolderSyncState*> states;
    };
    void run();
    void syncAll(std::vector<Item>& items);
    void syncNow(int folder, FolderSyncState* state);

    Posix& m_sys;
    const std::function<void()> m_onSynced;
    std::mutex m_mutex;
    std::condition_variable m_added;
    std::vector<Item> m_items;
    bool m_closing = false;
    bool m_noThread = false;  // the system would make no thread for it
    std::thread m_thread;     // started with the first folder
};

}  // namespace core
