// Erases files with the program's own erasure engine, so that it can be timed beside other
// tools. Prints each file that was not erased with the reason.
//
// Usage: tfe_erase [--workers N] [--in-flight MIB] [--peak-memory] FILE...
//        tfe_erase [--workers N] [--in-flight MIB] [--peak-memory] -0   (paths ended by NUL)
//
// Every path is bound to the file it names before the first file is erased: all arguments, or
// with -0 the whole input, are read and looked at first. A file put in a path's place later is
// not erased. There is no form with one path a line, since a line cannot carry a name that
// holds a line break: `find ... -print0 | tfe_erase -0` carries any name.
//
// --workers N sets how many files are worked on at once; --in-flight MIB how many MiB of files
// may be in work at once; --peak-memory prints the largest resident size the process reached.
//
// SIGTERM, SIGINT and SIGHUP stop the run at a file boundary: the files in work are finished,
// no other is started, and each file not started is listed as not erased.
//
// Exit status: 0 when every file was erased, 1 when any was not, 2 on a usage error, 128+N when
// signal N stopped the run (after the files in work were finished).

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/EraseEngine.h"

namespace {

const char kUsage[] =
    "usage: tfe_erase [--workers N] [--in-flight MIB] [--peak-memory] FILE...\n"
    "       find ... -print0 | tfe_erase [--workers N] [--in-flight MIB] [--peak-memory] -0\n"
    "Every path is bound to its file before the first is erased. SIGTERM, SIGINT and SIGHUP\n"
    "stop the run once the files in work are finished.\n"
    "Exit status: 0 all erased, 1 some not erased, 2 usage error, 128+N stopped by signal N.\n";

// The list once bound: each path's bytes one after another in one buffer, and beside the end
// of each the file it named, so that a long list costs little more than its text.
class BoundList {
public:
    void add(const std::string& path) {
        m_paths += path;
        m_entries.push_back({m_paths.size(), std::nullopt, -1});
    }
    // Binds every path to the file it names now, a few at a time: looking at a file waits on
    // the disk more than it uses the processor.
    void bind() {
        m_paths.shrink_to_fit();
        m_entries.shrink_to_fit();
        constexpr size_t kThreads = 4, kMinimumEach = 256;
        const size_t threads = std::clamp<size_t>(size() / kMinimumEach, 1, kThreads);
        std::vector<std::thread> helpers;
        for (size_t t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back([this, t, threads] { bindEvery(t, threads); });
            } catch (const std::system_error&) {
                bindEvery(t, threads);  // no thread to be had: this one does that share too
            }
        }
        bindEvery(0, threads);
        for (std::thread& helper : helpers) helper.join();
    }
    size_t size() const { return m_entries.size(); }
    std::string_view path(size_t i) const {
        const size_t begin = i == 0 ? 0 : m_entries[i - 1].end;
        return std::string_view(m_paths).substr(begin, m_entries[i].end - begin);
    }
    core::ListedFile at(size_t i) const {
        core::ListedFile file;
        file.path = std::string(path(i));
        file.identity = m_entries[i].identity;
        file.size = m_entries[i].size;
        return file;
    }

private:
    // Binds the entries first, first + step, first + 2 step, ...
    void bindEvery(size_t first, size_t step) {
        for (size_t i = first; i < size(); i += step) {
            const core::ListedFile listed = core::listFile(std::string(path(i)));
            m_entries[i].identity = listed.identity;
            m_entries[i].size = listed.size;
        }
    }

    struct Entry {
        size_t end;
        std::optional<core::FileIdentity> identity;
        int64_t size;
    };
    std::string m_paths;
    std::vector<Entry> m_entries;
};

// The signal that stopped the run (0 for none), and the engine to stop, shared with the thread
// that waits for the signals. Globals, as that thread may outlive main's locals at exit.
std::atomic<int> g_signal{0};
std::mutex g_engineLock;
core::EraseEngine* g_engine = nullptr;

// The stopping signals are blocked in every thread and taken by one thread that waits for
// them, so the stop runs as ordinary code rather than inside a handler.
void catchStopSignals() {
    sigset_t stopping;
    sigemptyset(&stopping);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopping, signal);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    try {
        std::thread([stopping] {
            for (;;) {
                int signal = 0;
                if (sigwait(&stopping, &signal) != 0) continue;
                int none = 0;
                g_signal.compare_exchange_strong(none, signal);
                const std::lock_guard<std::mutex> lock(g_engineLock);
                if (g_engine) g_engine->stop();
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to take them: the signals end the program as they would by default.
        pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
    }
}

void report(std::string_view path, const std::string& reason) {
    std::fwrite(path.data(), 1, path.size(), stderr);
    std::fprintf(stderr, ": %s\n", reason.c_str());
}

const char kNotErased[] = "not erased: the run was stopped first";

// A command line names files relative to where it runs; the core takes absolute paths only.
std::string absolute(const std::string& here, std::string name) {
    return name.empty() || name[0] == '/' ? name : here + name;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned workers = core::EraseEngine::defaultWorkers();
    int64_t inFlight = core::EraseEngine::defaultBytesInFlight();
    bool peakMemory = false;
    int first = 1;
    for (; first < argc; ++first) {
        if (std::strcmp(argv[first], "--workers") == 0 && first + 1 < argc)
            workers = unsigned(std::max(1, std::atoi(argv[++first])));
        else if (std::strcmp(argv[first], "--in-flight") == 0 && first + 1 < argc)
            inFlight = std::max<int64_t>(1, std::atoll(argv[++first])) << 20;
        else if (std::strcmp(argv[first], "--peak-memory") == 0)
            peakMemory = true;
        else
            break;
    }
    if (first < argc && std::strcmp(argv[first], "-") == 0) {
        std::fprintf(stderr,
                     "tfe_erase: '-' (one path a line) is not taken: a line cannot carry a name "
                     "that holds a line break.\nUse: find ... -print0 | tfe_erase -0\n%s",
                     kUsage);
        return 2;
    }
    const bool nulEnded = first < argc && std::strcmp(argv[first], "-0") == 0;
    if (nulEnded && first + 1 < argc) {
        std::fprintf(stderr, "tfe_erase: -0 takes its paths from its input only\n%s", kUsage);
        return 2;
    }
    catchStopSignals();

    std::string here;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) here = std::string(cwd) + "/";
    BoundList list;
    if (nulEnded) {
        std::string name;
        while (!g_signal && std::getline(std::cin, name, '\0')) list.add(absolute(here, name));
    } else {
        for (int i = first; i < argc && !g_signal; ++i) list.add(absolute(here, argv[i]));
    }
    if (!g_signal) list.bind();

    int failed = 0;
    size_t taken = 0;
    if (!g_signal) {
        std::optional<core::EraseEngine> engine;
        try {
            engine.emplace(workers, core::activePosix(), inFlight);
        } catch (const std::system_error& error) {
            std::fprintf(stderr, "tfe_erase: cannot start a worker thread: %s\n", error.what());
            return 1;
        }
        {
            const std::lock_guard<std::mutex> lock(g_engineLock);
            g_engine = &*engine;
            if (g_signal) engine->stop();
        }
        size_t fed = 0;
        while (taken < list.size()) {
            while (fed < list.size() && !engine->stopped() && engine->submit(list.at(fed))) ++fed;
            if (taken == fed) break;  // stopped, with every outcome taken
            const core::EraseResult result = engine->waitNext();
            if (result.step == core::EraseStep::NotStarted) {
                ++failed;
                report(list.path(taken), kNotErased);
            } else if (result.failed()) {
                ++failed;
                report(list.path(taken), core::describe(result));
            }
            ++taken;
        }
        const std::lock_guard<std::mutex> lock(g_engineLock);
        g_engine = nullptr;
    }
    for (; taken < list.size(); ++taken, ++failed) report(list.path(taken), kNotErased);
    if (peakMemory) {
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak memory: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    }
    if (const int signal = g_signal) return 128 + signal;
    return failed ? 1 : 0;
}
