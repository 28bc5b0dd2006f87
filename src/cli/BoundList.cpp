/*
 * Holds paths read as NUL-separated names from a descriptor, and binds each to its listing on up
 * to four threads. readPaths adds names through Absolute; bind lists every entry once by striding;
 * path and at rebuild an entry from one shared string.
 */
#include "BoundList.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

namespace cli {

void BoundList::add(const std::string& path) {
    m_paths += path;
    // An entry keeps only where its path ends in m_paths; it starts where the entry before it
    // ends.
    m_entries.push_back({m_paths.size(), {}});
}

size_t BoundList::unheld() const {
    size_t count = 0;
    for (const Entry& entry : m_entries) count += !entry.dropped && core::unheld(entry.listed);
    return count;
}

bool BoundList::bind(StopSignals& stop) {
    m_paths.shrink_to_fit();
    m_entries.shrink_to_fit();
    constexpr size_t kThreads = 4, kMinimumEach = 256;
    // One thread per 256 entries, from one to four: 700 entries give 700 / 256 = 2 threads.
    const size_t threads = std::clamp<size_t>(size() / kMinimumEach, 1, kThreads);
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back([this, t, threads, &stop] { bindEvery(t, threads, stop); });
        } catch (const std::system_error&) {
            bindEvery(t, threads, stop);  // no thread to be had: this one does that share too
        }
    }
    // This thread takes share 0 and then waits; false means a stopping signal cut binding short.
    bindEvery(0, threads, stop);
    for (std::thread& helper : helpers) helper.join();
    return !stop.received();
}

std::string_view BoundList::path(size_t i) const {
    // With ends 3, 7 and 12, entry 2 is the five characters from 7 to 12.
    const size_t begin = i == 0 ? 0 : m_entries[i - 1].end;
    return std::string_view(m_paths).substr(begin, m_entries[i].end - begin);
}

core::ListedFile BoundList::at(size_t i) const {
    core::ListedFile file = m_entries[i].listed;
    file.path = std::string(path(i));
    return file;
}

// Binds the entries first, first + step, first + 2 step, ... until a stopping signal.
void BoundList::bindEvery(size_t first, size_t step, StopSignals& stop) {
    for (size_t i = first; i < size() && !stop.received(); i += step) {
        core::ListedFile& listed = m_entries[i].listed;
        // Out of memory, the entry is told at its turn as one that could not be looked at;
        // nothing thrown may leave a thread.
        try {
            listed = core::listFile(std::string(path(i)));
        } catch (const std::bad_alloc&) {
            listed.listError = ENOMEM;
        }
        std::string().swap(listed.path);  // kept once, in m_paths
    }
}

Absolute::Absolute(bool fromHere) {
    if (!fromHere) return;
    if (char* cwd = ::getcwd(nullptr, 0)) {
        m_here = std::string(cwd) + "/";
        std::free(cwd);
    }
}

std::string Absolute::operator()(std::string name) const {
    // Empty and absolute names pass as they are; with no working directory, names stay relative.
    return name.empty() || name[0] == '/' ? name : m_here + name;
}

int readPaths(int fd, StopSignals& stop, const Absolute& absolute, BoundList& list) {
    std::string name;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        waitFor(fd, stop);
        if (stop.received()) return 0;
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // EINTR and EAGAIN are retried; another read error is returned as its errno, and a stop
        // returns 0.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        const char* const last = buffer.data() + got;
        for (const char* at = buffer.data(); at != last;) {
            const char* const end = std::find(at, last, '\0');
            name.append(at, end);
            // A name whose NUL has not come yet is carried in `name` into the next read.
            if (end == last) break;
            list.add(absolute(name));
            name.clear();
            at = end + 1;
        }
    }
    // A last name with no closing NUL still counts.
    if (!name.empty()) list.add(absolute(name));
    return 0;
}

}  // namespace cli
