// Erases files with the program's own erasure engine, so that it can be timed beside other
// tools. Prints each file that was not erased with the reason; exits 1 if any was not.
//
// Usage: tfe_erase [--workers N] [--peak-memory] FILE...
//        tfe_erase [--workers N] [--peak-memory] -     (one path a line on standard input)
//
// --workers N sets how many files are worked on at once; --peak-memory prints the largest
// resident size the process reached.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "core/EraseEngine.h"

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
    const bool fromInput = first < argc && std::strcmp(argv[first], "-") == 0;
    // A command line names files relative to where it runs; the core takes absolute paths only.
    char cwd[4096];
    const std::string here = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" : std::string();
    int nextArgument = first;
    auto nextPath = [&]() -> std::optional<std::string> {
        std::string name;
        if (fromInput) {
            if (!std::getline(std::cin, name)) return std::nullopt;
        } else {
            if (nextArgument >= argc) return std::nullopt;
            name = argv[nextArgument++];
        }
        return name.empty() || name[0] == '/' ? name : here + name;
    };

    core::EraseEngine engine(workers);
    std::deque<std::string> pending;  // submitted, outcome not yet taken
    std::optional<std::string> path = nextPath();
    int failed = 0;
    while (path || !pending.empty()) {
        while (path && engine.submit(*path)) {
            pending.push_back(std::move(*path));
            path = nextPath();
        }
        const core::EraseResult result = engine.waitNext();
        if (!result.erased()) {
            ++failed;
            std::fprintf(stderr, "%s: %s\n", pending.front().c_str(),
                         core::describe(result).c_str());
        }
        pending.pop_front();
    }
    if (peakMemory) {
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak memory: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    }
    return failed ? 1 : 0;
}
