#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

class Posix;

// Where a deletion handed to a FolderSyncQueue stands.
struct FolderSyncState {
    std::atomic<bool> pending{false};  // set before the hand-over, cleared once synced
    std::atomic<int> error{0};         // errno of the sync that covered it
    // The sync itself went through, but a write, flush or sync on the same file system had
    // failed earlier in the run (`error` is that failure's errno): nothing on it counts.
    std::atomic<bool> failedBefore{false};
};

// Whether a call that failed with this errno tells of a disk that failed to write, as EIO does,
// rather than of a refusal (no room, no right, out of descriptors), after which the disk still
// writes.
bool writeFailure(int error);

// Makes a deletion durable where no run syncs folders: the folder's fsync, confirmed on the
// same descriptor (a file system that has stopped writing may still answer an fsync with 0:
// xfs once shut down, ext4 once its journal aborted, while fstat or syncfs report the error).
// A folder opened only by its path (`readable` false: it may be written and searched but not
// read, mode 0333 or 0311) takes no fsync; the whole file system is synced instead, through a
// readable folder above it on the same file system. Returns 0 or the errno that failed.
int syncFolder(Posix& sys, int folder, bool readable);

// Makes the deletions of a run durable (a name deleted but not yet written to the disk comes
// back after a power cut), on a thread of its own: a worker hands the folder over and goes on to
// its next file, and one sync covers every deletion handed over before it began.
// Where no thread can be had, each folder is synced as it comes.
//
// A folder sync is proof only from a file system that is still writing. So the queue keeps, for
// each file system of the run, a descriptor opened when its first file started, whose syncfs
// reports every write error on that file system since, and the first failure of a write, flush
// or sync on it: from then on, no deletion on it is taken as durable.
class FolderSyncQueue {
public:
    // `onSynced` is called on the queue's thread after each round of syncs.
    FolderSyncQueue(Posix& sys, std::function<void()> onSynced);
    // Syncs whatever was handed over, then ends the thread and closes the file systems'
    // descriptors.
    ~FolderSyncQueue();
    FolderSyncQueue(const FolderSyncQueue&) = delete;
    FolderSyncQueue& operator=(const FolderSyncQueue&) = delete;

    // As a file starts, with its pinned folder: the first file of a file system gives it its
    // descriptor for the run.
    void enter(int folder, bool readable, dev_t device);
    // The errno of the first failure of writing on that file system in this run; 0 while none.
    int failure(dev_t device);
    // Notes a failed write, flush or sync on that file system; `what` names the call (as the
    // outcome table names its step), for the run's end.
    void fail(dev_t device, int error, const char* what);
    // The file systems on which writing failed, each with its first failure: errno and what.
    struct Failure {
        dev_t device;
        int error;
        const char* what;
    };
    std::vector<Failure> failures();

    // Nothing more is being erased for now: the folders handed over are synced without waiting
    // for others to join them.
    void hurry();
    // Takes over the open folder, which it closes once synced; `state->pending` must be set.
    void add(int folder, bool readable, dev_t device, ino_t inode, FolderSyncState* state);

private:
    // A folder to sync, and the deletions its sync covers: one descriptor is kept for each
    // folder waiting, however many files in it are.
    struct Item {
        int fd;
        bool readable;
        dev_t device;
        ino_t inode;
        std::vector<FolderSyncState*> states;
    };
    // One file system of the run.
    struct FileSystem {
        int fd = -1;                   // opened as its first file started; -1 where none could be
        int openError = 0;             // why there is none
        int failure = 0;               // the first failure of writing on it
        const char* failed = nullptr;  // what failed first
    };
    void run();
    void syncAll(std::vector<Item>& items);
    void syncNow(int folder, bool readable, dev_t device, FolderSyncState* state);
    void syncAlone(Item& item);

    Posix& m_sys;
    const std::function<void()> m_onSynced;
    std::mutex m_mutex;
    std::condition_variable m_added;
    std::vector<Item> m_items;
    size_t m_waiting = 0;           // deletions the items cover
    bool m_hurry = false;           // hurry() since the last round began
    std::mutex m_fileSystemsMutex;  // taken alone, never with m_mutex
    std::map<dev_t, FileSystem> m_fileSystems;
    int m_unnoted = 0;  // a failure that could not be noted for its file system: for all of them
    bool m_closing = false;
    bool m_noThread = false;  // the system would make no thread for it
    std::thread m_thread;     // started with the first folder
};

}  // namespace core
