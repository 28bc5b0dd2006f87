// Erases every file named on the command line with the program's own erasure engine, so that it
// can be timed beside other tools. Prints each file that was not erased with the reason; exits
// 1 if any was not. --workers N sets how many files are worked on at once.
//
// Usage: tfe_erase [--workers N] FILE...

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/EraseEngine.h"

int main(int argc, char** argv) {
    int first = 1;
    unsigned workers = core::EraseEngine::defaultWorkers();
    if (argc > 2 && std::strcmp(argv[1], "--workers") == 0) {
        workers = unsigned(std::max(1, std::atoi(argv[2])));
        first = 3;
    }
    // A command line names files relative to where it runs; the core takes absolute paths only.
    char cwd[4096];
    const std::string here = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" : std::string();
    auto absolute = [&](const char* arg) { return arg[0] == '/' ? std::string(arg) : here + arg; };

    core::EraseEngine engine(workers);
    int failed = 0;
    int submitted = first;
    for (int taken = first; taken < argc; ++taken) {
        while (submitted < argc && engine.submit(absolute(argv[submitted]))) ++submitted;
        const core::EraseResult result = engine.waitNext();
        if (result.erased()) continue;
        ++failed;
        std::fprintf(stderr, "%s: %s\n", argv[taken], core::describe(result).c_str());
    }
    return failed ? 1 : 0;
}
