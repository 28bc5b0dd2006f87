// Erases files with the program's own erasure engine, so that it can be timed beside other
// tools. Prints each file that was not erased with the reason, its name escaped as the window
// shows it.
//
// Usage: tfe_erase [OPTION]... [--] FILE...
//        find ... -print0 | tfe_erase [OPTION]... -0
//
// Every path is bound to the file it names before the first file is erased: all arguments, or
// with -0 the whole input, are read and looked at first. A file put in a path's place later is
// not erased. There is no form with one path a line, since a line cannot carry a name that
// holds a line break: `find ... -print0 | tfe_erase -0` carries any name.
//
// Options may stand anywhere before `--`; a word that begins with '-' and is not one of them is
// a usage error, never a file name, so that a mistyped option erases nothing.
//
// SIGTERM, SIGINT and SIGHUP stop the run, while the list is read or bound too: the files in
// work are finished, no other is started, and each file not started is listed as not erased.
//
// Exit status: 0 when every file was erased, 1 when any was not, 2 on a usage error, 128+N when
// signal N stopped the run (after the files in work were finished).

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "erasure/EraseEngine.h"
#include "erasure/EscapedText.h"
#include "erasure/Verdicts.h"

namespace {

constexpr uint64_t kMostWorkers = 1024;
constexpr uint64_t kMostInFlightMiB = uint64_t(1) << 20;  // 1 TiB: no bound worth the name

// The usage, with the defaults filled in.
void printUsage(FILE* to) {
    std::fprintf(
        to,
        "usage: tfe_erase [OPTION]... [--] FILE...\n"
        "       find ... -print0 | tfe_erase [OPTION]... -0\n"
        "Erases each file with the program's own erasure and names each file it did not erase,\n"
        "with the reason. A relative path is taken from the current folder.\n"
        "  --workers N      erase up to N files at once (1 to %llu; default %u)\n"
        "  --in-flight MIB  keep up to MIB MiB of files in work at once (1 to %llu; default %lld)\n"
        "  --peak-memory    print the largest resident size the process reached\n"
        "  -0               read the paths from the input, each ended by a NUL byte\n"
        "  --               end the options: every word after it is a file\n"
        "  --help           print this text\n"
        "Every path is bound to its file before the first is erased. SIGTERM, SIGINT and SIGHUP\n"
        "stop the run once the files in work are finished.\n"
        "Exit status: 0 all erased, 1 some not erased, 2 usage error, 128+N stopped by signal N.\n",
        static_cast<unsigned long long>(kMostWorkers), core::EraseEngine::defaultWorkers(),
        static_cast<unsigned long long>(kMostInFlightMiB),
        static_cast<long long>(core::EraseEngine::defaultBytesInFlight() >> 20));
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "tfe_erase: %s\n", what.c_str());
    printUsage(stderr);
    return 2;
}

// A whole decimal number from `least` to `most`: digits only, with no sign, space or suffix.
std::optional<uint64_t> number(std::string_view text, uint64_t least, uint64_t most) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || value < least || value > most) return std::nullopt;
    return value;
}

struct Options {
    unsigned workers = core::EraseEngine::defaultWorkers();
    int64_t bytesInFlight = core::EraseEngine::defaultBytesInFlight();
    bool peakMemory = false;
    bool nulEnded = false;
    bool help = false;
    std::vector<std::string> files;
};

// Reads the command line into `options`; on a usage error, says why and returns 2.
std::optional<int> parse(int argc, char** argv, Options& options) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            if (!optionsEnded && word == "-") {
                std::fprintf(stderr,
                             "tfe_erase: '-' (one path a line) is not taken: a line cannot carry "
                             "a name that holds a line break.\nUse: find ... -print0 | tfe_erase "
                             "-0\n");
                printUsage(stderr);
                return 2;
            }
            options.files.emplace_back(word);
        } else if (word == "--") {
            optionsEnded = true;
        } else if (word == "--workers" || word == "--in-flight") {
            const bool workers = word == "--workers";
            if (i + 1 == argc) return usageError(std::string(word) + " needs a value");
            const std::string_view value = argv[++i];
            const uint64_t most = workers ? kMostWorkers : kMostInFlightMiB;
            const std::optional<uint64_t> n = number(value, 1, most);
            if (!n)
                return usageError(std::string(word) + " takes a whole number from 1 to " +
                                  std::to_string(most) + ", not '" + core::escapedText(value) +
                                  "'");
            if (workers)
                options.workers = unsigned(*n);
            else
                options.bytesInFlight = int64_t(*n) << 20;
        } else if (word == "--peak-memory") {
            options.peakMemory = true;
        } else if (word == "-0") {
            options.nulEnded = true;
        } else if (word == "--help") {
            options.help = true;
        } else {
            return usageError("unknown option '" + core::escapedText(word) +
                              "' (a file whose name begins with '-' goes after --)");
        }
    }
    if (options.help) return std::nullopt;
    if (options.nulEnded && !options.files.empty())
        return usageError("-0 takes its paths from its input only");
    if (!options.nulEnded && options.files.empty()) return usageError("no file given");
    return std::nullopt;
}

// The stopping signals, SIGTERM, SIGINT and SIGHUP, blocked in every thread (the threads made
// later inherit the mask) and read from a descriptor: any thread may look whether one came, and
// a wait wakes for one, with no thread of their own. So a run that the system gives no thread
// to spare still stops at a file boundary.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&m_signals);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&m_signals, signal);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
        m_fd = ::signalfd(-1, &m_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    ~StopSignals() {
        if (m_fd >= 0) ::close(m_fd);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The descriptor that becomes readable when a stopping signal comes; -1 when none could be
    // made.
    int fd() const { return m_fd; }
    // The first stopping signal that came, 0 while none has. Any thread may ask.
    int received() {
        if (const int signal = m_received.load()) return signal;
        signalfd_siginfo info;
        if (m_fd >= 0 && ::read(m_fd, &info, sizeof info) == ssize_t(sizeof info)) {
            int none = 0;
            m_received.compare_exchange_strong(none, int(info.ssi_signo));
        }
        return m_received.load();
    }

private:
    sigset_t m_signals;
    int m_fd = -1;
    std::atomic<int> m_received{0};
};

// Waits until the descriptor is readable or a stopping signal comes, or at most `timeoutMs`
// (-1: no limit).
void waitFor(int fd, StopSignals& stop, int timeoutMs = -1) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    ::poll(watched, 2, timeoutMs);  // woken by a signal (EINTR) too, which the caller looks at
}

// The list once bound: each path's bytes one after another in one buffer, and beside the end
// of each the file it named, so that a long list costs little more than its text.
class BoundList {
public:
    void add(const std::string& path) {
        m_paths += path;
        m_entries.push_back({m_paths.size(), {}});
    }
    // Binds every path to the file it names now, a few at a time: looking at a file waits on
    // the disk more than it uses the processor. False when a stopping signal came first: each
    // binder ends with the path in hand.
    bool bind(StopSignals& stop) {
        m_paths.shrink_to_fit();
        m_entries.shrink_to_fit();
        constexpr size_t kThreads = 4, kMinimumEach = 256;
        const size_t threads = std::clamp<size_t>(size() / kMinimumEach, 1, kThreads);
        std::vector<std::thread> helpers;
        for (size_t t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back([this, t, threads, &stop] { bindEvery(t, threads, stop); });
            } catch (const std::system_error&) {
                bindEvery(t, threads, stop);  // no thread to be had: this one does that share too
            }
        }
        bindEvery(0, threads, stop);
        for (std::thread& helper : helpers) helper.join();
        return !stop.received();
    }
    size_t size() const { return m_entries.size(); }
    std::string_view path(size_t i) const {
        const size_t begin = i == 0 ? 0 : m_entries[i - 1].end;
        return std::string_view(m_paths).substr(begin, m_entries[i].end - begin);
    }
    // The entry's turn is over: the file held for it, if any, is let go.
    void letGo(size_t i) { m_entries[i].listed.held.reset(); }
    core::ListedFile at(size_t i) const {
        core::ListedFile file = m_entries[i].listed;
        file.path = std::string(path(i));
        return file;
    }

private:
    // Binds the entries first, first + step, first + 2 step, ... until a stopping signal.
    void bindEvery(size_t first, size_t step, StopSignals& stop) {
        for (size_t i = first; i < size() && !stop.received(); i += step) {
            core::ListedFile& listed = m_entries[i].listed;
            listed = core::listFile(std::string(path(i)));
            std::string().swap(listed.path);  // kept once, in m_paths
        }
    }

    struct Entry {
        size_t end;
        // Its path left empty. Where the file system tells no lives apart, it holds the file
        // until its turn is done.
        core::ListedFile listed;
    };
    std::string m_paths;
    std::vector<Entry> m_entries;
};

// A command line names files relative to where it runs; the core takes absolute paths only.
// Where the current folder cannot be told, a relative name stays so, and is refused.
class Absolute {
public:
    Absolute() {
        if (char* cwd = ::getcwd(nullptr, 0)) {
            m_here = std::string(cwd) + "/";
            std::free(cwd);
        }
    }
    std::string operator()(std::string name) const {
        return name.empty() || name[0] == '/' ? name : m_here + name;
    }

private:
    std::string m_here;
};

// Reads the input's paths, each ended by a NUL byte (the last may lack it), into the list.
// Returns 0, or the errno of a failed read; a stopping signal ends the reading early, as a
// writer that never finishes must not hold off the stop.
int readPaths(StopSignals& stop, const Absolute& absolute, BoundList& list) {
    std::string name;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        waitFor(STDIN_FILENO, stop);
        if (stop.received()) return 0;
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        const char* const last = buffer.data() + got;
        for (const char* at = buffer.data(); at != last;) {
            const char* const end = std::find(at, last, '\0');
            name.append(at, end);
            if (end == last) break;
            list.add(absolute(name));
            name.clear();
            at = end + 1;
        }
    }
    if (!name.empty()) list.add(absolute(name));
    return 0;
}

const char kNotErased[] = "not erased: the run was stopped first";

void report(std::string_view path, const std::string& reason) {
    const std::string line = core::escapedText(path) + ": " + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Tells a file's outcome where it is one to tell; counts it when the file was not erased.
void tell(std::string_view path, const core::EraseResult& result, int& failed) {
    if (result.step == core::EraseStep::NotStarted) {
        ++failed;
        report(path, kNotErased);
    } else if (result.failed()) {
        ++failed;
        report(path, core::describe(result));
    }
}

// Runs the list through the engine: fed in list order while the outcomes are taken in that
// order. The wait for the next outcome wakes for a stopping signal too, which stops the engine;
// the engine wakes it through `done`, an event descriptor, when an outcome may be ready.
// Returns how many entries were taken.
size_t eraseWithEngine(core::EraseEngine& engine, BoundList& list, StopSignals& stop, int done,
                       int& failed) {
    engine.setOnDone([done] {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(done, &one, sizeof one);
    });
    size_t fed = 0, taken = 0;
    while (taken < list.size()) {
        if (stop.received()) engine.stop();
        while (fed < list.size() && !engine.stopped() && engine.submit(list.at(fed))) ++fed;
        if (taken == fed) break;  // stopped, with every outcome taken
        if (const std::optional<core::EraseResult> result = engine.next()) {
            list.letGo(taken);
            tell(list.path(taken++), *result, failed);
            continue;
        }
        // A wake-up whose write failed is not waited for forever: the outcomes are looked at
        // again each second whatever came.
        waitFor(done, stop, 1000);
        uint64_t count;
        [[maybe_unused]] const ssize_t drained = ::read(done, &count, sizeof count);
    }
    engine.setOnDone(nullptr);
    return taken;
}

// The run's last lines: once for each file system on which writing failed, what failed and how
// many files it left unconfirmed (each was named above with that reason).
void tellWriteFailures(core::EraseEngine& engine) {
    for (const core::EraseEngine::WriteFailure& failure : engine.writeFailures()) {
        const std::string line = "tfe_erase: " + core::EraseEngine::describe(failure) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

// Erases the list one file after another on this thread, for when the system gives not one
// thread more. The stopping signals are looked at between files, so a stop still comes at a
// file boundary. Each file gets one verdict, by the same rules as in the engine (Verdicts).
// Returns how many entries were taken.
size_t eraseOnThisThread(BoundList& list, StopSignals& stop, int& failed) {
    core::Verdicts verdicts;
    size_t taken = 0;
    for (; taken < list.size() && !stop.received(); ++taken) {
        const core::ListedFile file = list.at(taken);
        core::EraseProgress progress;
        const core::EraseResult erased = core::eraseFile(file, core::activePosix(), &progress);
        const core::EraseResult result =
            verdicts.tell(file.identity, progress.touched.load(), erased);
        list.letGo(taken);
        tell(list.path(taken), result, failed);
    }
    return taken;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const std::optional<int> status = parse(argc, argv, options)) return *status;
    if (options.help) {
        printUsage(stdout);
        return 0;
    }
    StopSignals stop;  // before any thread is made, so that each inherits the blocked signals
    const int done = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop.fd() < 0 || done < 0) {
        std::fprintf(stderr, "tfe_erase: cannot make the descriptors it waits on: %s\n",
                     std::strerror(errno));
        return 1;
    }

    const Absolute absolute;
    BoundList list;
    if (options.nulEnded) {
        if (const int error = readPaths(stop, absolute, list)) {
            std::fprintf(stderr, "tfe_erase: cannot read the input: %s; nothing was erased\n",
                         std::strerror(error));
            return 1;
        }
    } else {
        for (const std::string& file : options.files) list.add(absolute(file));
    }

    int failed = 0;
    size_t taken = 0;
    if (!stop.received() && list.bind(stop)) {
        std::optional<core::EraseEngine> engine;
        try {
            engine.emplace(options.workers, core::activePosix(), options.bytesInFlight);
        } catch (const std::system_error&) {
            // Not one worker thread: this thread erases.
        }
        taken = engine ? eraseWithEngine(*engine, list, stop, done, failed)
                       : eraseOnThisThread(list, stop, failed);
        for (; taken < list.size(); ++taken, ++failed) report(list.path(taken), kNotErased);
        if (engine) tellWriteFailures(*engine);
    }
    for (; taken < list.size(); ++taken, ++failed) report(list.path(taken), kNotErased);
    if (options.peakMemory) {
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak memory: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    }
    if (const int signal = stop.received()) return 128 + signal;
    return failed ? 1 : 0;
}
