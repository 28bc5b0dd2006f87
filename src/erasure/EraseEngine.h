#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "EraseFile.h"
#include "FolderSync.h"
#include "Verdicts.h"

namespace core {

// Erases a run's files on a few worker threads at once, so that one file's sync to the disk
// overlaps the others' (the file system then commits them together). Each file still goes
// through its whole sequence on one thread. Entries come in list order through submit(), and
// their outcomes leave in that same order through next(), whatever order they finish in.
//
// Entries listed with the same file (the same path twice, or hard links to one file) never run
// at the same time: a later one waits for the earlier and then meets what is left of it, as
// it would one by one. While it waits it takes no room in flight, so that the earlier one,
// grown past the room left, can still go alone.
//
// A run can be stopped at a file boundary: no file is started after stop(), and the files in
// work go through their whole sequence, so none is left half overwritten or cut.
//
// How many files are in work at once follows the disk's pace too: no more are started than
// the disk, at the pace it has shown over the last ten seconds, finishes in about ten seconds
// (and eight until it has finished any), so that a stop on a slow disk ends in about that time
// plus one file's.
//
// The engine holds no more than capacity() entries at once, waiting, in work or finished but
// not yet taken; so memory stays flat however long the list, and no more files are open than
// there are workers. Work in flight is bounded by bytes too, by the sizes the entries were
// listed with: small files go many at once, large ones one or a few at a time, so that what a
// stop has to finish is about the file in view. A file larger than the bound still goes, alone.
//
// A file that grew since it was listed is weighed again at its first open: past the room left,
// it waits, untouched, until it fits or can go alone.
//
// Out of resources, it does less rather than fail: fewer workers when not all threads can be
// made, and an erasure that met the limit of open files waits for another file in work to
// finish (or, with none, for a while measured in time) and is tried again, one at a time.
//
// One verdict per file (Verdicts): the first entry that wrote to a file gives its verdict once
// its folder sync is known. A later entry of that file that finds it gone, emptied or erased
// again comes out as AlreadyErased where the first counted, and as SameFileReported where the
// first was told as a failure or doubt; a doubt its own folder sync leaves shows through.
class EraseEngine {
public:
    // How one entry is erased: eraseFile, unless a test puts its own in place.
    using Erasure = EraseResult (*)(const ListedFile&, Posix&, EraseProgress*, EraseRun*);
    // Throws std::system_error when not one worker thread can be made.
    explicit EraseEngine(unsigned workers = defaultWorkers(), Posix& sys = activePosix(),
                         int64_t bytesInFlight = defaultBytesInFlight(), Erasure erase = eraseFile);
    // Lets the entries already submitted finish (unless stopped), then ends the workers.
    ~EraseEngine();
    EraseEngine(const EraseEngine&) = delete;
    EraseEngine& operator=(const EraseEngine&) = delete;

    // How many workers erase at once unless told otherwise (chosen by measurement).
    static unsigned defaultWorkers();
    // How many bytes of listed files may be in work at once unless told otherwise (chosen by
    // measurement). An entry of unknown size counts as the whole bound.
    static int64_t defaultBytesInFlight();
    size_t capacity() const { return m_capacity; }
    // The workers there are: fewer than asked when the system would not make more threads.
    size_t workers() const { return m_workers.size(); }

    // Adds the next entry of the list. False, and nothing taken, while the engine is full.
    // After stop(), an entry is taken but never started.
    bool submit(ListedFile entry);
    // The outcome of the oldest entry not yet taken, once it is done; never waits.
    std::optional<EraseResult> next();
    // The same, waiting for it; there must be an entry submitted and not yet taken.
    EraseResult waitNext();
    // While paused, no new file is started; files in work go on to their end.
    void setPaused(bool paused);
    // Stops the run for good: no file is started from now on, and each entry not started comes
    // out of next() as NotStarted, after the outcomes of the files that were in work.
    void stop();
    bool stopped() const;
    // How far the oldest entry not yet taken has come: bytes overwritten of how many. Nothing
    // when there is no such entry.
    struct Progress {
        int64_t written = 0;
        int64_t size = 0;
    };
    std::optional<Progress> oldestProgress();
    // The list indices (counted from 0 over the whole run, in submission order) of the entries
    // a worker is erasing now, ascending.
    std::vector<size_t> inWork();
    // How far the entry with that list index has come, while the engine holds it (waiting, in
    // work, or done and not yet taken); nothing otherwise.
    std::optional<Progress> progressOf(size_t index);
    // A file system on which writing failed during the run (a folder's sync, the file system's
    // sync, a file's write or flush), so that the run's end can say once what each file on it
    // was told: which call failed first, and how many files taken so far it left unconfirmed.
    struct WriteFailure {
        dev_t device;
        int error;         // errno of the first failure
        std::string what;  // what failed first
        size_t unconfirmed;
    };
    std::vector<WriteFailure> writeFailures();
    // One sentence for the run's end, naming the file system as the mount table does.
    static std::string describe(const WriteFailure& failure, Posix& sys = activePosix());
    // Called on a worker thread each time an entry is done (to wake a waiting event loop).
    void setOnDone(std::function<void()> onDone);

private:
    struct Entry {
        ListedFile file;
        std::optional<EraseResult> result;
        std::unique_ptr<EraseProgress> progress = std::make_unique<EraseProgress>();
        std::unique_ptr<FolderSyncState> folderSync = std::make_unique<FolderSyncState>();
        bool inWork = false;   // a worker is erasing it now
        bool touched = false;  // something of the file was written
        int64_t cost = 0;      // what it weighs against the bound while in flight
        // Since when it has waited for a descriptor that nothing of this run holds.
        std::optional<std::chrono::steady_clock::time_point> waitingAlone;
    };
    class Run;

    void work();
    bool claim(size_t& index, ListedFile& file, EraseProgress*& progress);
    bool fits(int64_t cost) const;
    size_t paceBound() const;
    void countFinished();
    int64_t cost(int64_t size, bool named) const;
    void release(Entry& entry);
    bool admit(size_t index, int64_t size);
    enum class Fit { Room, Stopped, NoMemory };
    Fit waitToFit(size_t index);
    void tellDone(std::unique_lock<std::mutex>& lock);
    void touching(size_t index);
    bool waitForDescriptors(size_t index, bool destroyed);
    bool foldersToSync() const;
    void enterFileSystem(int folder, bool readable, dev_t device);
    bool handOverFolder(size_t index, int folder, bool readable, dev_t device, ino_t inode);
    void finish(size_t index, const ListedFile& file, EraseResult result);
    bool frontReady() const;
    void folderSynced();
    Entry& at(size_t index) { return m_entries[index - m_first]; }

    Posix& m_sys;
    const Erasure m_erase;
    size_t m_capacity = 0;
    const int64_t m_byteBound;
    std::mutex m_mutex;
    // The file systems seen to refuse RENAME_NOREPLACE in this run (guarded by m_mutex).
    std::set<dev_t> m_noReplaceRefused;
    std::condition_variable m_changed;
    std::mutex m_claimOrder;      // claims are made one at a time, in list order
    std::deque<Entry> m_entries;  // from the oldest not yet taken, in list order
    size_t m_first = 0;           // list index of m_entries.front()
    size_t m_nextToStart = 0;     // list index of the next entry to claim
    std::map<FileIdentity, std::deque<size_t>> m_sameFile;  // who holds a number, who waits
    size_t m_filesInFlight = 0;                             // claimed and not finished
    // The disk's pace: files finished in each of the last ten seconds of the run (by second
    // since the first claim, modulo ten), the last second counted in, and when it began.
    std::array<size_t, 10> m_finishedIn{};
    int64_t m_lastSecond = 0;
    std::optional<std::chrono::steady_clock::time_point> m_began;
    int64_t m_bytesInFlight = 0;  // their costs, saturated
    size_t m_working = 0;         // in flight, neither waiting for descriptors nor for room
    // Erasures waiting for a descriptor: those whose content is gone first, then in list
    // order. Only the first tries again, so that they do not take each other's.
    std::set<std::pair<bool, size_t>> m_waitingForDescriptors;
    std::set<size_t> m_waitingForRoom;  // grown files waiting until they fit
    // A wait for descriptors that nothing of this run held ran out: later entries are not
    // held up for it again, until a file gets what it needs.
    bool m_starved = false;
    size_t m_finished = 0;                  // entries finished so far, and rounds of folder syncs
    std::map<dev_t, size_t> m_unconfirmed;  // files taken as not confirmed, per file system
    Verdicts m_verdicts;                    // one per file, given as outcomes are taken
    bool m_paused = false;
    // stop(): nothing more starts. Set under the mutex; erasures already claimed read it
    // without.
    std::atomic<bool> m_stopped{false};
    bool m_closing = false;  // the engine is going: workers end once idle
    std::function<void()> m_onDone;
    // Declared before the workers, so that it outlives them: their last folders are synced.
    FolderSyncQueue m_folderSyncs;
    std::vector<std::thread> m_workers;
};

}  // namespace core
