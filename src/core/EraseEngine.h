#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EraseFile.h"

namespace core {

// Erases a run's files on a few worker threads at once, so that one file's sync to the disk
// overlaps the others' (the file system then commits them together). Each file still goes
// through its whole sequence on one thread. Entries come in list order through submit(), and
// their outcomes leave in that same order through next(), whatever order they finish in.
//
// Entries listed with the same file (the same path twice, or hard links to one file) never run
// at the same time: a later one waits for the earlier and then meets what is left of it, as
// it would one by one.
//
// A run can be stopped at a file boundary: no file is started after stop(), and the files in
// work go through their whole sequence, so none is left half overwritten or cut.
//
// The engine holds no more than capacity() entries at once, waiting, in work or finished but
// not yet taken; so memory stays flat however long the list, and no more files are open than
// there are workers.
class EraseEngine {
public:
    explicit EraseEngine(unsigned workers = defaultWorkers(), Posix& sys = activePosix());
    // Lets the entries already submitted finish (unless stopped), then ends the workers.
    ~EraseEngine();
    EraseEngine(const EraseEngine&) = delete;
    EraseEngine& operator=(const EraseEngine&) = delete;

    // How many workers erase at once unless told otherwise (chosen by measurement).
    static unsigned defaultWorkers();
    size_t capacity() const { return m_capacity; }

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
    // Called on a worker thread each time an entry is done (to wake a waiting event loop).
    void setOnDone(std::function<void()> onDone);

private:
    struct Entry {
        ListedFile file;
        std::optional<EraseResult> result;
        std::unique_ptr<EraseProgress> progress = std::make_unique<EraseProgress>();
        bool inWork = false;  // a worker is erasing it now
    };

    void work();
    bool claim(size_t& index, ListedFile& file, EraseProgress*& progress);
    void finish(size_t index, const ListedFile& file, EraseResult result);

    Posix& m_sys;
    const size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::mutex m_claimOrder;      // claims are made one at a time, in list order
    std::deque<Entry> m_entries;  // from the oldest not yet taken, in list order
    size_t m_first = 0;           // list index of m_entries.front()
    size_t m_nextToStart = 0;     // list index of the next entry to claim
    std::map<FileIdentity, std::deque<size_t>> m_sameFile;  // who holds a file, who waits
    bool m_paused = false;
    // stop(): nothing more starts. Set under the mutex; erasures already claimed read it
    // without.
    std::atomic<bool> m_stopped{false};
    bool m_closing = false;  // the engine is going: workers end once idle
    std::function<void()> m_onDone;
    std::vector<std::thread> m_workers;
};

}  // namespace core
