#include "EraseEngine.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <system_error>

namespace core {
namespace {

const EraseResult kNotStarted{EraseStep::NotStarted, 0};

// Steps after which this run has deleted the file, whatever else it says of it.
bool deletesFile(EraseStep step) {
    switch (step) {
        case EraseStep::Done:
        case EraseStep::NotInPlace:
        case EraseStep::InJournal:
        case EraseStep::InlineData:
        case EraseStep::Remote:
        case EraseStep::NotKept:
        case EraseStep::WrittenMeanwhile:
        case EraseStep::Shortened:
        case EraseStep::DiskFailing:
        case EraseStep::NotReadBack:
        case EraseStep::KeeperUnknown:
            return true;
        default:
            return false;
    }
}

// A write, flush or sync that the disk failed, or a disk that did not keep what it was given.
bool diskFailed(const EraseResult& result) {
    switch (result.step) {
        case EraseStep::NotKept:
            return true;
        case EraseStep::Overwrite:
        case EraseStep::Sync:
        case EraseStep::Truncate:
        case EraseStep::Close:
        case EraseStep::Unlink:
        case EraseStep::FolderSync:
            return writeFailure(result.error);
        default:
            return false;
    }
}

// The erasure could not get a descriptor, before anything of the file was written (a file
// written to has an erasure history that a retry would lose), so it can be tried again once
// one is free.
bool outOfDescriptors(const EraseResult& result, const EraseProgress& progress) {
    const bool early = result.step == EraseStep::Folder || result.step == EraseStep::Open ||
                       result.step == EraseStep::Inspect;
    return early && (result.error == EMFILE || result.error == ENFILE) && progress.size == 0 &&
           progress.written == 0;
}

}  // namespace

unsigned EraseEngine::defaultWorkers() { return 64; }

int64_t EraseEngine::defaultBytesInFlight() { return int64_t(256) << 20; }

EraseEngine::EraseEngine(unsigned workers, Posix& sys, int64_t bytesInFlight, Erasure erase)
    : m_sys(sys),
      m_erase(erase),
      m_byteBound(std::max<int64_t>(1, bytesInFlight)),
      m_folderSyncs(sys, [this] { folderSynced(); }) {
    // Under a limit on processes (ulimit -u) the system may make fewer threads than asked;
    // the run goes on with those it made.
    std::system_error failure(std::make_error_code(std::errc::resource_unavailable_try_again));
    for (unsigned i = 0; i < std::max(1u, workers); ++i) {
        try {
            m_workers.emplace_back([this] { work(); });
        } catch (const std::system_error& error) {
            failure = error;
            break;
        }
    }
    if (m_workers.empty()) throw failure;
    m_capacity = 4 * m_workers.size();
}

EraseEngine::~EraseEngine() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_paused = false;
    }
    m_changed.notify_all();
    for (std::thread& worker : m_workers) worker.join();
}

bool EraseEngine::submit(ListedFile entry) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_entries.size() >= m_capacity) return false;
        m_entries.push_back({std::move(entry), std::nullopt});
        if (m_stopped) {
            m_entries.back().result = kNotStarted;
            m_nextToStart = m_first + m_entries.size();
        }
    }
    m_changed.notify_all();
    return true;
}

// The oldest entry not yet taken is done, its folder synced where it was handed on for that.
bool EraseEngine::frontReady() const {
    return !m_entries.empty() && m_entries.front().result &&
           !m_entries.front().progress->folderSync.pending;
}

// A round of folder syncs is made: outcomes that waited for it may be told, and the
// descriptors of those folders are free again.
void EraseEngine::folderSynced() {
    std::function<void()> onDone;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_finished;
        onDone = m_onDone;
    }
    m_changed.notify_all();
    if (onDone) onDone();
}

std::optional<EraseResult> EraseEngine::next() {
    std::optional<EraseResult> result;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!frontReady()) return std::nullopt;
        result = m_entries.front().result;
        // Erased, but its name may come back after a power cut: its folder's sync failed, or
        // the file system had failed to write before it.
        const FolderSyncState& synced = m_entries.front().progress->folderSync;
        if (const int error = synced.error; error && result->erased())
            result = EraseResult(
                synced.failedBefore ? EraseStep::DiskFailing : EraseStep::FolderSync, error);
        m_entries.pop_front();
        ++m_first;
    }
    m_changed.notify_all();  // there is room for one more
    return result;
}

EraseResult EraseEngine::waitNext() {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return frontReady(); });
    }
    return *next();
}

void EraseEngine::setPaused(bool paused) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_paused = paused;
    }
    m_changed.notify_all();
}

void EraseEngine::stop() {
    std::function<void()> onDone;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) return;
        m_stopped = true;
        for (size_t i = m_nextToStart; i < m_first + m_entries.size(); ++i)
            m_entries[i - m_first].result = kNotStarted;
        m_nextToStart = m_first + m_entries.size();
        onDone = m_onDone;
    }
    m_changed.notify_all();
    if (onDone) onDone();
}

bool EraseEngine::stopped() const { return m_stopped; }

std::optional<EraseEngine::Progress> EraseEngine::oldestProgress() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entries.empty()) return std::nullopt;
    const EraseProgress& progress = *m_entries.front().progress;
    return Progress{progress.written.load(), progress.size.load()};
}

std::vector<size_t> EraseEngine::inWork() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<size_t> indices;
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].inWork) indices.push_back(m_first + i);
    return indices;
}

std::optional<EraseEngine::Progress> EraseEngine::progressOf(size_t index) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (index < m_first || index - m_first >= m_entries.size()) return std::nullopt;
    const EraseProgress& progress = *m_entries[index - m_first].progress;
    return Progress{progress.written.load(), progress.size.load()};
}

void EraseEngine::setOnDone(std::function<void()> onDone) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_onDone = std::move(onDone);
}

// What an entry weighs against the bound: its listed size. An entry that named no file has
// nothing to write; one of unknown size may be large, and goes alone.
int64_t EraseEngine::cost(const ListedFile& file) const {
    if (!file.identity) return 0;
    return file.size < 0 ? m_byteBound : file.size;
}

// Whether the entry may start now. With nothing in flight any entry fits, however large. While
// an entry waits for a descriptor, nothing new starts: it would only take one more.
bool EraseEngine::fits(const ListedFile& file) const {
    if (m_filesInFlight == 0) return true;
    return m_waitingForDescriptors == 0 && m_bytesInFlight + cost(file) <= m_byteBound;
}

void EraseEngine::release(const ListedFile& file) {
    --m_filesInFlight;
    m_bytesInFlight -= cost(file);
}

// Takes the next entry in list order once it fits in the bytes in flight and, if it was listed
// with a file that an earlier entry is still working on, waits for that one. False when there
// is nothing to start: the engine is stopped, or going with no work left.
bool EraseEngine::claim(size_t& index, ListedFile& file, EraseProgress*& progress) {
    const std::lock_guard<std::mutex> order(m_claimOrder);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] {
        const bool waiting = m_nextToStart < m_first + m_entries.size();
        return (waiting && !m_paused && fits(m_entries[m_nextToStart - m_first].file)) ||
               (!waiting && m_closing) || m_stopped;
    });
    if (m_stopped || m_nextToStart == m_first + m_entries.size()) return false;
    index = m_nextToStart++;
    Entry& entry = m_entries[index - m_first];
    file = entry.file;
    progress = entry.progress.get();
    progress->stop = &m_stopped;
    progress->folderSyncs = &m_folderSyncs;
    progress->waitForDescriptors = [this] { return waitForDescriptors(); };
    ++m_filesInFlight;
    m_bytesInFlight += cost(file);
    // An entry listed with no file is refused or found gone, whatever else runs.
    if (file.identity) {
        std::deque<size_t>& line = m_sameFile[*file.identity];
        line.push_back(index);
        // Waiting here holds the claim order: the next entries wait too, which keeps claims in
        // list order. It happens only for a file listed again, and lasts one erasure.
        m_changed.wait(lock, [&] { return (line.front() == index && !m_paused) || m_stopped; });
        if (m_stopped) {
            // Stopped while waiting its turn: it never starts.
            line.erase(std::find(line.begin(), line.end(), index));
            if (line.empty()) m_sameFile.erase(*file.identity);
            release(file);
            entry.result = kNotStarted;
            const std::function<void()> onDone = m_onDone;
            lock.unlock();
            m_changed.notify_all();
            if (onDone) onDone();
            return false;
        }
    }
    entry.inWork = true;
    ++m_working;
    return true;
}

// Called when an erasure ran out of descriptors: waits until another file in work finishes
// (closing its own) or the run is stopped. False, without waiting, when no other file is in
// work: then the limit is not ours to wait out.
bool EraseEngine::waitForDescriptors() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Folders waiting for their sync hold a descriptor each, until it is made.
    const auto foldersToSync = [this] {
        return std::any_of(m_entries.begin(), m_entries.end(),
                           [](const Entry& entry) { return entry.progress->folderSync.pending.load(); });
    };
    if (m_working <= 1 && !foldersToSync()) return false;
    --m_working;
    ++m_waitingForDescriptors;
    const size_t finished = m_finished;
    // When every other erasure waits too, no finish is coming: each tries again.
    m_changed.wait(lock, [&] {
        return m_finished != finished || m_working == 0 || m_stopped;
    });
    --m_waitingForDescriptors;
    ++m_working;
    lock.unlock();
    m_changed.notify_all();  // claims held back for it may go on
    return true;
}

void EraseEngine::finish(size_t index, const ListedFile& file, EraseResult result) {
    std::function<void()> onDone;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (file.identity) {
            // Entries of one file run one after the other, so an earlier one has finished.
            const bool erasedBefore = m_deleted.count(*file.identity) > 0;
            if (result.step == EraseStep::Gone && erasedBefore)
                result = EraseResult{EraseStep::AlreadyErased, 0};
            // Another name of a file this run overwrote and cut already: it was this run that
            // made it shorter.
            if (result.step == EraseStep::Shortened && erasedBefore) result = EraseResult{};
            if (deletesFile(result.step)) m_deleted.insert(*file.identity);
            if (diskFailed(result)) m_folderSyncs.fail(file.identity->device, result.error);
            auto line = m_sameFile.find(*file.identity);
            line->second.pop_front();
            if (line->second.empty()) m_sameFile.erase(line);
        }
        Entry& entry = m_entries[index - m_first];
        entry.result = result;
        entry.inWork = false;
        --m_working;
        ++m_finished;
        release(file);
        onDone = m_onDone;
    }
    m_changed.notify_all();
    if (onDone) onDone();
}

void EraseEngine::work() {
    // Workers wait on the disk far more than they use the processor; they yield it first to the
    // thread that runs the engine, so that a window stays responsive while two dozen of them
    // are busy on a machine with two cores.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
    if (errno == 0) ::setpriority(PRIO_PROCESS, id_t(::gettid()), std::min(nice + 10, 19));
    size_t index;
    ListedFile file;
    EraseProgress* progress = nullptr;
    while (claim(index, file, progress)) {
        EraseResult result = m_erase(file, m_sys, progress);
        // Out of descriptors before anything was written: once another file in work is done,
        // or, with none, after a little while, it is tried again; a limit that stays fails it.
        for (int tries = 0; outOfDescriptors(result, *progress) && tries < 50; ++tries) {
            if (!waitForDescriptors()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            result = m_erase(file, m_sys, progress);
        }
        finish(index, file, result);
    }
}

}  // namespace core
