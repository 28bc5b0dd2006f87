#include "EraseEngine.h"

#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <new>
#include <system_error>

namespace core {
namespace {

const EraseResult kNotStarted{EraseStep::NotStarted, 0};

int64_t saturatedSum(int64_t a, int64_t b) {
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

// How long an erasure waits for a descriptor that nothing of this run holds (something else
// in the process, or a slow close): long once its content is gone, as giving up then leaves an
// emptied file under its name.
constexpr auto kAloneBeforeWriting = std::chrono::seconds(10);
constexpr auto kAloneOnceDestroyed = std::chrono::seconds(120);
constexpr auto kPollAlone = std::chrono::milliseconds(20);

// The files in work are bounded by what the disk finishes in this long, at its pace.
constexpr auto kPaceWindow = std::chrono::seconds(10);
constexpr size_t kPaceFirstFiles = 8;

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
    // The stopping signals go to the thread that handles them, never to a worker (nor to the
    // folder syncs' thread, which a worker starts): the workers inherit them blocked.
    sigset_t stopping, before;
    sigemptyset(&stopping);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopping, signal);
    pthread_sigmask(SIG_BLOCK, &stopping, &before);
    for (unsigned i = 0; i < std::max(1u, workers); ++i) {
        try {
            m_workers.emplace_back([this] { work(); });
        } catch (const std::system_error& error) {
            failure = error;
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
        m_entries.emplace_back();
        m_entries.back().file = std::move(entry);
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
    return !m_entries.empty() && m_entries.front().result && !m_entries.front().folderSync->pending;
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
        // Told once its folder sync is known: its name may come back after a power cut where
        // the sync failed, or the file system had failed to write before it; and the verdict
        // it gives its file is the one later names of the file are told.
        const Entry& front = m_entries.front();
        const FolderSyncState& synced = *front.folderSync;
        result = m_verdicts.tell(front.file.identity, front.touched, *front.result,
                                 folderSyncDoubt(synced.error, synced.failedBefore));
        // Counted for the run's end, which names the failure once.
        if (front.file.identity &&
            (result->step == EraseStep::FolderSync || result->step == EraseStep::DiskFailing)) {
            try {
                ++m_unconfirmed[front.file.identity->device];
            } catch (const std::bad_alloc&) {
                // The count at the end comes out short; each file was told all the same.
            }
        }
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

std::vector<EraseEngine::WriteFailure> EraseEngine::writeFailures() {
    std::vector<WriteFailure> failures;
    for (const FolderSyncQueue::Failure& failure : m_folderSyncs.failures()) {
        size_t unconfirmed = 0;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            const auto found = m_unconfirmed.find(failure.device);
            if (found != m_unconfirmed.end()) unconfirmed = found->second;
        }
        failures.push_back(
            {failure.device, failure.error, failure.what ? failure.what : "a write", unconfirmed});
    }
    return failures;
}

std::string EraseEngine::describe(const WriteFailure& failure, Posix& sys) {
    std::string type, source;
    std::string where = sys.mountRow(failure.device, type, source)
                            ? source + " (" + type + ")"
                            : "the file system on device " + std::to_string(major(failure.device)) +
                                  ":" + std::to_string(minor(failure.device));
    // In English in every locale, as the outcome sentences are.
    static const locale_t english = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    const std::string reason =
        english ? ::strerror_l(failure.error, english) : "error " + std::to_string(failure.error);
    const size_t n = failure.unconfirmed;
    return "Writing to " + where + " failed during the run (" + failure.what + ": " + reason +
           "), so nothing written to it since can be trusted: " +
           (n == 1 ? std::string("1 file") : std::to_string(n) + " files") +
           " on it could not be confirmed erased, each named with that reason.";
}

void EraseEngine::setOnDone(std::function<void()> onDone) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_onDone = std::move(onDone);
}

// What the engine lends one erasure: the entry's own place in the run.
class EraseEngine::Run : public EraseRun {
public:
    Run(EraseEngine& engine, size_t index) : m_engine(engine), m_index(index) {}
    bool stopped() override { return m_engine.m_stopped; }
    bool admit(int64_t size) override { return m_engine.admit(m_index, size); }
    void touching() override { m_engine.touching(m_index); }
    bool waitForDescriptors(bool destroyed) override {
        return m_engine.waitForDescriptors(m_index, destroyed);
    }
    void enterFileSystem(int folder, bool readable, dev_t device) override {
        m_engine.enterFileSystem(folder, readable, device);
    }
    bool handOverFolder(int folder, bool readable, dev_t device, ino_t inode) override {
        return m_engine.handOverFolder(m_index, folder, readable, device, inode);
    }
    bool refusesNoReplace(dev_t device) override {
        const std::lock_guard<std::mutex> lock(m_engine.m_mutex);
        return m_engine.m_noReplaceRefused.count(device) != 0;
    }
    void noteRefusesNoReplace(dev_t device) override {
        const std::lock_guard<std::mutex> lock(m_engine.m_mutex);
        try {
            m_engine.m_noReplaceRefused.insert(device);
        } catch (const std::bad_alloc&) {
            // Only a request saved at later files is lost.
        }
    }

private:
    EraseEngine& m_engine;
    const size_t m_index;
};

// What a file of that size weighs against the bound. An entry that named no file has nothing
// to write; one of unknown size may be large, and goes alone.
int64_t EraseEngine::cost(int64_t size, bool named) const {
    if (!named) return 0;
    return size < 0 ? m_byteBound : size;
}

// Whether an entry of that cost may start now. With nothing in flight any entry fits, however
// large. While an entry waits for a descriptor or for room, nothing new starts: it would only
// take what that one waits for.
bool EraseEngine::fits(int64_t cost) const {
    if (!m_waitingForRoom.empty()) return false;
    if (m_filesInFlight == 0) return true;
    return m_waitingForDescriptors.empty() && m_filesInFlight < paceBound() &&
           saturatedSum(m_bytesInFlight, cost) <= m_byteBound;
}

// How many files may be in work at once at the disk's pace: as many as it finished over the
// last ten seconds (or, early in the run, at the rate it has finished them since the first
// began), and no fewer than a few, which also go before the disk has shown any pace.
size_t EraseEngine::paceBound() const {
    if (!m_began) return kPaceFirstFiles;
    const auto elapsed = std::chrono::steady_clock::now() - *m_began;
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    size_t finished = 0;
    for (int64_t s = std::max({int64_t(0), second - 9, m_lastSecond - 9}); s <= m_lastSecond; ++s)
        finished += m_finishedIn[size_t(s % 10)];
    const double window =
        std::min(std::chrono::duration<double>(elapsed).count(), double(kPaceWindow.count()));
    const double atThatPace = window > 0 ? finished * (kPaceWindow.count() / window) : 0;
    return atThatPace >= double(std::numeric_limits<size_t>::max() / 2)
               ? std::numeric_limits<size_t>::max() / 2
               : std::max(kPaceFirstFiles, size_t(atThatPace));
}

void EraseEngine::countFinished() {
    if (!m_began) return;
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now() - *m_began)
                               .count();
    for (int64_t s = std::max(m_lastSecond + 1, second - 9); s <= second; ++s)
        m_finishedIn[size_t(s % 10)] = 0;
    m_lastSecond = std::max(m_lastSecond, second);
    ++m_finishedIn[size_t(second % 10)];
}

void EraseEngine::release(Entry& entry) {
    --m_filesInFlight;
    m_bytesInFlight = m_filesInFlight == 0 ? 0 : std::max<int64_t>(0, m_bytesInFlight - entry.cost);
}

// Takes the next entry in list order once it fits in the bytes in flight and, if it was listed
// with a file that an earlier entry is still working on, waits for that one. False when there
// is nothing to start: the engine is stopped, or going with no work left.
bool EraseEngine::claim(size_t& index, ListedFile& file, EraseProgress*& progress) {
    const std::lock_guard<std::mutex> order(m_claimOrder);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] {
            const bool waiting = m_nextToStart < m_first + m_entries.size();
            if (waiting && !m_paused) {
                const ListedFile& next = at(m_nextToStart).file;
                if (fits(cost(next.size, bool(next.identity)))) return true;
            }
            return (!waiting && m_closing) || m_stopped;
        });
        if (m_stopped || m_nextToStart == m_first + m_entries.size()) return false;
        index = m_nextToStart++;
        Entry& entry = at(index);
        progress = entry.progress.get();
        std::deque<size_t>* line = nullptr;
        try {
            file = entry.file;
            // An entry listed with no file is refused or found gone, whatever else runs.
            if (file.identity) {
                line = &m_sameFile[*file.identity];
                line->push_back(index);
            }
        } catch (const std::bad_alloc&) {
            // No memory to take it on: it ends untouched, told so, and the next one is tried.
            if (line && line->empty()) m_sameFile.erase(*file.identity);
            entry.result = EraseResult(EraseStep::Fault, ENOMEM);
            tellDone(lock);
            continue;
        }
        if (line) {
            // Waiting here holds the claim order: the next entries wait too, which keeps claims
            // in list order. It happens only for a file listed again, and lasts one erasure. The
            // entry takes no room in flight while it waits: the one before it may have grown
            // and need all the room there is.
            m_changed.wait(lock,
                           [&] { return (line->front() == index && !m_paused) || m_stopped; });
            if (m_stopped) {
                // Stopped while waiting its turn: it never starts.
                line->erase(std::find(line->begin(), line->end(), index));
                if (line->empty()) m_sameFile.erase(*file.identity);
                entry.result = kNotStarted;
                tellDone(lock);
                return false;
            }
        }
        if (!m_began) m_began = std::chrono::steady_clock::now();
        entry.cost = cost(file.size, bool(file.identity));
        ++m_filesInFlight;
        m_bytesInFlight = saturatedSum(m_bytesInFlight, entry.cost);
        entry.inWork = true;
        ++m_working;
        return true;
    }
}

// An entry ended without a worker's erasure: whoever waits for outcomes is woken. Called and
// returns with the lock held.
void EraseEngine::tellDone(std::unique_lock<std::mutex>& lock) {
    const std::function<void()> onDone = m_onDone;
    lock.unlock();
    m_changed.notify_all();
    if (onDone) onDone();
    lock.lock();
}

// The file is open, untouched, and weighs what it holds now: where that no longer fits beside
// the others, it steps out of flight and waits (waitToFit).
bool EraseEngine::admit(size_t index, int64_t size) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    Entry& entry = at(index);
    const int64_t now = cost(size, true);
    m_bytesInFlight = saturatedSum(std::max<int64_t>(0, m_bytesInFlight - entry.cost), now);
    entry.cost = now;
    return m_filesInFlight == 1 || m_bytesInFlight <= m_byteBound;
}

// Waits, out of flight, until the grown file fits beside what is in flight, or nothing is, and
// takes its place again. Stopped when the run was stopped meanwhile: it never starts.
EraseEngine::Fit EraseEngine::waitToFit(size_t index) {
    std::unique_lock<std::mutex> lock(m_mutex);
    try {
        m_waitingForRoom.insert(index);
    } catch (const std::bad_alloc&) {
        return Fit::NoMemory;  // still in flight, untouched: it ends as a fault
    }
    Entry& entry = at(index);
    release(entry);
    --m_working;
    m_changed.notify_all();
    // In list order: the first grown file goes before the others.
    m_changed.wait(lock, [&] {
        return m_stopped ||
               (*m_waitingForRoom.begin() == index &&
                (m_filesInFlight == 0 || saturatedSum(m_bytesInFlight, entry.cost) <= m_byteBound));
    });
    m_waitingForRoom.erase(index);
    ++m_filesInFlight;
    m_bytesInFlight = saturatedSum(m_bytesInFlight, entry.cost);
    ++m_working;
    lock.unlock();
    m_changed.notify_all();
    return m_stopped ? Fit::Stopped : Fit::Room;
}

void EraseEngine::touching(size_t index) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    at(index).touched = true;
}

// Folders waiting for their sync hold a descriptor each, until it is made.
bool EraseEngine::foldersToSync() const {
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [](const Entry& entry) { return entry.folderSync->pending.load(); });
}

// Called when an erasure ran out of descriptors. Waits until it is the first of those waiting
// and a descriptor may have come free: another file finished or a folder was synced, or, where
// nothing of this run holds one, a short while passed (for a while in all, measured in time).
// True to try again; false to give up, as when the run is stopped before the file was written.
bool EraseEngine::waitForDescriptors(size_t index, bool destroyed) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Entry& entry = at(index);
    const std::pair<bool, size_t> place{!destroyed, index};
    try {
        m_waitingForDescriptors.insert(place);
    } catch (const std::bad_alloc&) {
        return false;  // no memory to wait in line: the erasure gives up, and says why
    }
    --m_working;
    m_changed.notify_all();  // the first in line may now be the only one left waiting
    const size_t finished = m_finished;
    bool again = false;
    for (;;) {
        if (!destroyed && m_stopped) break;
        const bool first = *m_waitingForDescriptors.begin() == place;
        if (first && m_finished != finished) {
            again = true;
            break;
        }
        if (!first || m_working > 0 || foldersToSync()) {
            entry.waitingAlone.reset();
            m_changed.wait(lock);
            continue;
        }
        // Nothing of this run holds a descriptor that will come free.
        const auto now = std::chrono::steady_clock::now();
        if (!entry.waitingAlone) entry.waitingAlone = now;
        if (!destroyed && m_starved) break;
        if (now - *entry.waitingAlone >= (destroyed ? kAloneOnceDestroyed : kAloneBeforeWriting)) {
            if (!destroyed) m_starved = true;
            break;
        }
        if (m_changed.wait_for(lock, kPollAlone) == std::cv_status::timeout) {
            again = true;
            break;
        }
    }
    m_waitingForDescriptors.erase(place);
    ++m_working;
    lock.unlock();
    m_changed.notify_all();  // the next in line, and claims held back for it, may go on
    return again;
}

void EraseEngine::enterFileSystem(int folder, bool readable, dev_t device) {
    m_folderSyncs.enter(folder, readable, device);
}

bool EraseEngine::handOverFolder(size_t index, int folder, bool readable, dev_t device,
                                 ino_t inode) {
    FolderSyncState* state;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        state = at(index).folderSync.get();
    }
    state->pending = true;
    try {
        m_folderSyncs.add(folder, readable, device, inode, state);
    } catch (...) {
        state->pending = false;  // not taken: the erasure syncs it itself
        return false;
    }
    return true;
}

void EraseEngine::finish(size_t index, const ListedFile& file, EraseResult result) {
    std::function<void()> onDone;
    bool idle;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        Entry& entry = at(index);
        if (file.identity) {
            if (diskFailed(result))
                m_folderSyncs.fail(file.identity->device, result.error, stepName(result.step));
            // Entries of one number run one after the other, so an earlier one has finished.
            auto line = m_sameFile.find(*file.identity);
            line->second.pop_front();
            if (line->second.empty()) m_sameFile.erase(line);
        }
        if (!outOfDescriptors(result.error)) m_starved = false;
        entry.result = std::move(result);
        entry.inWork = false;
        --m_working;
        ++m_finished;
        countFinished();
        release(entry);
        onDone = m_onDone;
        idle = m_working == 0;
    }
    // With no file in work, no deletion is coming soon to share the folders' sync.
    if (idle) m_folderSyncs.hurry();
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
        Run run(*this, index);
        const auto erase = [&]() -> EraseResult {
            // Nothing thrown leaves a worker: the file ends with an outcome that says so.
            int error = 0;
            try {
                return m_erase(file, m_sys, progress, &run);
            } catch (const std::bad_alloc&) {
                error = ENOMEM;
            } catch (...) {
            }
            const std::lock_guard<std::mutex> lock(m_mutex);
            return EraseResult{at(index).touched ? EraseStep::FaultAfterWrite : EraseStep::Fault,
                               error};
        };
        EraseResult result = erase();
        for (;;) {
            bool touched;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                touched = at(index).touched;
            }
            if (result.step == EraseStep::Deferred) {
                // Grown past the room left: it waits out of flight, untouched.
                const Fit fit = waitToFit(index);
                result = fit == Fit::Room      ? erase()
                         : fit == Fit::Stopped ? kNotStarted
                                               : EraseResult(EraseStep::Fault, ENOMEM);
            } else if (!touched && outOfDescriptors(result.error)) {
                // Out of descriptors before anything was written: it is tried again once one
                // may be free; a stop meanwhile leaves it not started.
                if (waitForDescriptors(index, false))
                    result = erase();
                else if (m_stopped)
                    result = kNotStarted;
                else
                    break;
            } else {
                break;
            }
        }
        finish(index, file, std::move(result));
    }
}

}  // namespace core
