// Erases files with the program's own erasure engine, so that it can be timed beside other
// tools. Prints each file that was not erased with the reason; exits 1 if any was not.
//
// Usage: tfe_erase [--workers N] [--peak-memory] FILE...
//        tfe_erase [--workers N] [--peak-memory] -     (one absolute path a line on its input)
//        tfe_erase [--workers N] [--peak-memory] -0    (paths ended by NUL, as find -print0)
//
// --workers N sets how many files are worked on at once; --peak-memory prints the largest
// resident size the process reached. Each file is bound to what its path names when the path
// is read: a file put in its place later is not erased.
//
// A line cannot carry a name that holds a line break: such a name arrives as a line and a
// continuation that is not an absolute path. The line form therefore takes absolute paths only,
// and refuses a line followed by a continuation together with it; -0 carries any name.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <string>

#include "core/EraseEngine.h"

namespace {

enum class Input { Arguments, Lines, NulEnded };

// Reads the list one path at a time, however it comes.
class PathReader {
public:
    PathReader(Input input, char** first, char** last)
        : m_input(input), m_next(first), m_last(last) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) m_here = std::string(cwd) + "/";
        if (m_input == Input::Lines) m_ahead = readLine();
    }

    // The next path to erase; names the line form cannot carry go to `refused` instead.
    std::optional<std::string> next(std::deque<std::string>& refused) {
        if (m_input == Input::Arguments) {
            if (m_next == m_last) return std::nullopt;
            return absolute(*m_next++);
        }
        if (m_input == Input::NulEnded) {
            std::string name;
            if (!std::getline(std::cin, name, '\0')) return std::nullopt;
            return absolute(name);
        }
        while (m_ahead) {
            std::string line = std::move(*m_ahead);
            m_ahead = readLine();
            if (!continues(m_ahead) && isAbsolute(line)) return line;
            refused.push_back(line);
            while (continues(m_ahead)) {
                refused.push_back(std::move(*m_ahead));
                m_ahead = readLine();
            }
        }
        return std::nullopt;
    }

private:
    static bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }
    static bool continues(const std::optional<std::string>& line) {
        return line && !isAbsolute(*line);
    }
    static std::optional<std::string> readLine() {
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        return line;
    }
    // A command line names files relative to where it runs; the core takes absolute paths only.
    std::string absolute(const std::string& name) const {
        return name.empty() || isAbsolute(name) ? name : m_here + name;
    }

    const Input m_input;
    char** m_next;
    char** const m_last;
    std::string m_here;
    std::optional<std::string> m_ahead;
};

}  // namespace

int main(int argc, char** argv) {
    unsigned workers = core::EraseEngine::defaultWorkers();
    bool peakMemory = false;
    int first = 1;
    for (; first < argc; ++first) {
        if (std::strcmp(argv[first], "--workers") == 0 && first + 1 < argc)
            workers = unsigned(std::max(1, std::atoi(argv[++first])));
        else if (std::strcmp(argv[first], "--peak-memory") == 0)
            peakMemory = true;
        else
            break;
    }
    Input input = Input::Arguments;
    if (first < argc && std::strcmp(argv[first], "-") == 0) input = Input::Lines;
    if (first < argc && std::strcmp(argv[first], "-0") == 0) input = Input::NulEnded;
    PathReader reader(input, argv + first, argv + argc);

    core::EraseEngine engine(workers);
    std::deque<std::string> pending;  // submitted, outcome not yet taken
    std::deque<std::string> refused;
    int failed = 0;
    auto reportRefused = [&] {
        for (; !refused.empty(); refused.pop_front()) {
            ++failed;
            std::fprintf(stderr,
                         "%s: not an absolute path, or part of a name that holds a line break; "
                         "nothing was touched (use -0 for such names)\n",
                         refused.front().c_str());
        }
    };
    std::optional<std::string> path = reader.next(refused);
    while (path || !pending.empty()) {
        while (path && engine.submit(core::listFile(*path))) {
            pending.push_back(std::move(*path));
            path = reader.next(refused);
        }
        reportRefused();
        if (pending.empty()) continue;
        const core::EraseResult result = engine.waitNext();
        if (!result.erased()) {
            ++failed;
            std::fprintf(stderr, "%s: %s\n", pending.front().c_str(),
                         core::describe(result).c_str());
        }
        pending.pop_front();
    }
    reportRefused();
    if (peakMemory) {
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak memory: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    }
    return failed ? 1 : 0;
}
