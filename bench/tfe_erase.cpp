// Erases every file named on the command line with the program's own erasure, so that it can be
// timed beside other tools. Prints each file that was not erased with the reason; exits 1 if
// any was not.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/EraseFile.h"

int main(int argc, char** argv) {
    // A command line names files relative to where it runs; the core takes absolute paths only.
    char cwd[4096];
    const std::string here = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" : std::string();
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string path = argv[i][0] == '/' ? std::string(argv[i]) : here + argv[i];
        const core::EraseResult result = core::eraseFile(path);
        if (result.erased()) continue;
        ++failed;
        std::fprintf(stderr, "%s: %s\n", argv[i], core::describe(result).c_str());
    }
    return failed ? 1 : 0;
}
