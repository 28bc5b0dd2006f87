#include "EraseEngine.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace core {
namespace {

const EraseResult kNotStarted{EraseStep::NotStarted, 0};

}  // namespace

unsigned EraseEngine::defaultWorkers() { return 24; }

EraseEngine::EraseEngine(unsigned workers, Posix& sys)
    : m_sys(sys), m_capacity(4 * std::max(1u, workers)) {
    for (unsigned i = 0; i < std::max(1u, workers); ++i) m_workers.emplace_back([this] { work(); });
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

std::optional<EraseResult> EraseEngine::next() {
    std::optional<EraseResult> result;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_entries.empty() || !m_entries.front().result) return std::nullopt;
        result = m_entries.front().result;
        m_entries.pop_front();
        ++m_first;
    }
    m_changed.notify_all();  // there is room for one more
    return result;
}

EraseResult EraseEngine::waitNext() {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_entries.empty() && m_entries.front().result; });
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

// Takes the next entry in list order and, if it was listed with a file that an earlier entry
// is still working on, waits for that one. False when there is nothing to start: the engine is
// stopped, or going with no work left.
bool EraseEngine::claim(size_t& index, ListedFile& file, EraseProgress*& progress) {
    const std::lock_guard<std::mutex> order(m_claimOrder);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] {
        const bool waiting = m_nextToStart < m_first + m_entries.size();
        return (waiting && !m_paused) || (!waiting && m_closing) || m_stopped;
    });
    if (m_stopped || m_nextToStart == m_first + m_entries.size()) return false;
    index = m_nextToStart++;
    Entry& entry = m_entries[index - m_first];
    file = entry.file;
    progress = entry.progress.get();
    progress->stop = &m_stopped;
    // An entry listed with no file is refused or found gone, whatever else runs.
    if (!file.identity) {
        entry.inWork = true;
        return true;
    }
    std::deque<size_t>& line = m_sameFile[*file.identity];
    line.push_back(index);
    // Waiting here holds the claim order: the next entries wait too, which keeps claims in
    // list order. It happens only for a file listed again, and lasts one erasure.
    m_changed.wait(lock, [&] { return (line.front() == index && !m_paused) || m_stopped; });
    if (!m_stopped) {
        entry.inWork = true;
        return true;
    }
    // Stopped while waiting its turn: it never starts.
    line.erase(std::find(line.begin(), line.end(), index));
    if (line.empty()) m_sameFile.erase(*file.identity);
    entry.result = kNotStarted;
    const std::function<void()> onDone = m_onDone;
    lock.unlock();
    m_changed.notify_all();
    if (onDone) onDone();
    return false;
}

void EraseEngine::finish(size_t index, const ListedFile& file, EraseResult result) {
    std::function<void()> onDone;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        Entry& entry = m_entries[index - m_first];
        entry.result = result;
        entry.inWork = false;
        if (file.identity) {
            auto line = m_sameFile.find(*file.identity);
            line->second.pop_front();
            if (line->second.empty()) m_sameFile.erase(line);
        }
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
    while (claim(index, file, progress)) finish(index, file, eraseFile(file, m_sys, progress));
}

}  // namespace core
