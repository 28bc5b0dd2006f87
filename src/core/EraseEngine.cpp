#include "EraseEngine.h"

#include <fcntl.h>

namespace core {

unsigned EraseEngine::defaultWorkers() { return 24; }

EraseEngine::EraseEngine(unsigned workers, Posix& sys)
    : m_sys(sys), m_capacity(4 * std::max(1u, workers)) {
    for (unsigned i = 0; i < std::max(1u, workers); ++i) m_workers.emplace_back([this] { work(); });
}

EraseEngine::~EraseEngine() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_paused = false;
    }
    m_changed.notify_all();
    for (std::thread& worker : m_workers) worker.join();
}

bool EraseEngine::submit(std::string path) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_entries.size() >= m_capacity) return false;
        m_entries.push_back({std::move(path), std::nullopt});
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

void EraseEngine::setOnDone(std::function<void()> onDone) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_onDone = std::move(onDone);
}

// Takes the next entry in list order and, if its name stands for a file that an earlier entry
// is still working on, waits for that one. False when the engine is stopping with no work left.
bool EraseEngine::claim(size_t& index, std::string& path, std::optional<FileId>& id) {
    const std::lock_guard<std::mutex> order(m_claimOrder);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] {
        const bool waiting = m_nextToStart < m_first + m_entries.size();
        return (waiting && !m_paused) || (!waiting && m_stopping);
    });
    if (m_nextToStart == m_first + m_entries.size()) return false;
    index = m_nextToStart++;
    path = m_entries[index - m_first].path;
    lock.unlock();

    // Which file the name stands for now. A name that cannot be looked at is no one's file:
    // its erasure fails or finds it gone, whatever else runs.
    struct stat st;
    id.reset();
    if (m_sys.fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        id = FileId(st.st_dev, st.st_ino);

    lock.lock();
    if (!id) return true;
    std::deque<size_t>& line = m_sameFile[*id];
    line.push_back(index);
    // Waiting here holds the claim order: the next entries wait too, which keeps claims in
    // list order. It happens only for a name listed again, and lasts one erasure.
    m_changed.wait(lock, [&] { return line.front() == index && !m_paused; });
    return true;
}

void EraseEngine::finish(size_t index, const std::optional<FileId>& id, EraseResult result) {
    std::function<void()> onDone;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_entries[index - m_first].result = result;
        if (id) {
            auto line = m_sameFile.find(*id);
            line->second.pop_front();
            if (line->second.empty()) m_sameFile.erase(line);
        }
        onDone = m_onDone;
    }
    m_changed.notify_all();
    if (onDone) onDone();
}

void EraseEngine::work() {
    size_t index;
    std::string path;
    std::optional<FileId> id;
    while (claim(index, path, id)) finish(index, id, eraseFile(path, m_sys));
}

}  // namespace core
