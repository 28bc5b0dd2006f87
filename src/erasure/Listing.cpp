// The listing: which file a path names when it is listed, what will tell that file at its
// turn, and, where nothing on the file system tells an inode's lives apart, the file held open
// from its listing within a budget of descriptors.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>

#include "EraseFile.h"
#include "FileSystem.h"
#include "Looking.h"
#include "Posix.h"

namespace core {
namespace {

// The files of one folder are listed one after another, and on a network or FUSE file system
// each folder looked at costs a round trip: the chain last found on this thread serves the next
// file of the same folder for a moment. A chain older than the folders (one moved since) can
// only refuse a file, never let another through: the file itself is held.
std::shared_ptr<const FolderChain> listedChain(Posix& sys, int folder) {
    struct Last {
        std::pair<dev_t, ino_t> folder;
        std::chrono::steady_clock::time_point when;
        std::shared_ptr<const FolderChain> chain;
    };
    thread_local Last last;
    struct stat st;
    if (sys.fstat(folder, &st) != 0) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (last.chain && last.folder == std::make_pair(st.st_dev, st.st_ino) &&
        now - last.when < std::chrono::seconds(2))
        return last.chain;
    auto chain = std::make_shared<FolderChain>();
    if (!chainOf(sys, folder, *chain)) return nullptr;
    last = {chain->front(), now, chain};
    return chain;
}

std::atomic<size_t> g_heldFiles{0};
std::atomic<long long> g_heldBudgetSet{-1};  // -1: from the limit

// A place in the budget of held files, or false when it is spent.
bool takeHeldPlace() {
    const size_t budget = heldFileBudget();
    size_t held = g_heldFiles.load();
    do {
        if (held >= budget) return false;
    } while (!g_heldFiles.compare_exchange_weak(held, held + 1));
    return true;
}

// Holds the file just looked at (`identity`): opens its folder as the erasure will, the name in
// it without following it, and checks that this is that file. Nothing when the budget is spent,
// or when it cannot be held and checked, which leaves the entry to be refused at its turn.
std::shared_ptr<const HeldFile> holdListed(Posix& sys, const std::string& path,
                                           const FileIdentity& identity) {
    if (path.empty() || path.front() != '/' || heldFiles() >= heldFileBudget()) return nullptr;
    std::string folderPath, name;
    splitPath(path, folderPath, name);
    if (name.empty() || name == "." || name == "..") return nullptr;
    // Made first, so that nothing opened is lost when memory runs out.
    auto held = std::make_shared<HeldFile>();
    Descriptor folder(sys, sys.open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return nullptr;
    Descriptor file(sys, sys.openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (file.get() < 0 || sys.fstat(file.get(), &st) != 0 || st.st_dev != identity.device ||
        st.st_ino != identity.inode)
        return nullptr;
    held->folders = listedChain(sys, folder.get());
    if (!held->folders || !takeHeldPlace()) return nullptr;
    held->fd = file.release();
    return held;
}

// When the file last changed, and when it is listed: whether a change since will show in its
// times is decided at its turn, by its file system's step.
void noteChange(Posix& sys, const Looked& looked, ListedFile& entry) {
    entry.changed = nanoseconds(looked.st.st_ctim);
    struct timespec now;
    entry.listedAt = sys.realTime(&now) == 0 ? nanoseconds(now) : 0;
}

// Which file the path names now, and what tells its lives apart.
void lookAtListed(ListedFile& entry, Posix& sys) {
    Looked looked;
    if (entry.path.find('\0') != std::string::npos ||
        !look(sys, AT_FDCWD, entry.path.empty() ? "." : entry.path.c_str(), looked) ||
        entry.path.empty())
        return;
    entry.identity = looked.identity;
    entry.size = looked.st.st_size;
    if (!S_ISREG(looked.st.st_mode)) return;
    noteChange(sys, looked, entry);
    // The generation is read from an open file; one that cannot be opened has only its birth.
    const int fd = sys.open(entry.path.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0) return;
    Looked opened;
    if (look(sys, fd, "", opened) && sameFile(opened.st, looked.st)) {
        readGeneration(sys, fd, *entry.identity);
        // Nothing of it on the device, or nothing told of it: nothing to compare later.
        const uint64_t blocks = blocksDigest(sys, fd, entry.size);
        entry.blocks = blocks == kNoBlocks ? 0 : blocks;
        // Where that tells nothing, what the file holds is noted instead.
        if (entry.blocks == 0) entry.contentSample = contentSample(sys, fd, entry.size);
    }
    sys.close(fd);
}

}  // namespace

HeldFile::~HeldFile() {
    if (fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    --g_heldFiles;
}

size_t heldFileBudget() {
    const long long set = g_heldBudgetSet;
    if (set >= 0) return size_t(set);
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return heldFileBudgetFor(limit.rlim_cur);
}

size_t heldFileBudgetFor(uint64_t limit) {
    return size_t(std::max<uint64_t>(limit / 4, limit > kKeptBack ? limit - kKeptBack : 0));
}

std::string unheldNotice(size_t count) {
    return std::to_string(count) + (count == 1 ? " listed file lies" : " listed files lie") +
           " on disks (FUSE or network) where each file must be held open from its listing to "
           "its turn, and the system lets this program hold only " +
           std::to_string(heldFileBudget()) +
           " files open at once: " + (count == 1 ? "it is" : "they are") + " left as " +
           (count == 1 ? "it is" : "they are") + ". Erase them in a smaller batch.";
}

uint64_t raiseOpenFileLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, kMostOpenFiles);
    if (limit.rlim_cur < wanted) {
        struct rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

size_t heldFiles() { return g_heldFiles; }

void setHeldFileBudget(std::optional<size_t> budget) {
    g_heldBudgetSet = budget ? (long long)(*budget) : -1;
}

ListedFile listFile(std::string path, Posix& sys) {
    ListedFile entry;
    entry.path = std::move(path);
    // Out of memory, the entry keeps its path alone, and its turn says why it was left.
    try {
        lookAtListed(entry, sys);
        if (entry.identity && entry.identity->livesUntold())
            entry.held = holdListed(sys, entry.path, *entry.identity);
    } catch (const std::bad_alloc&) {
        std::string kept = std::move(entry.path);
        entry = ListedFile{};
        entry.path = std::move(kept);
        entry.listError = ENOMEM;
    }
    return entry;
}

}  // namespace core
