#include "FolderSync.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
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

}  // namespace core
