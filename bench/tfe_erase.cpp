// Erases every file named on the command line the way the program does, so that the erasure
// can be timed beside other tools. Prints what failed; exits 1 if anything did.

#include <unistd.h>

#include <cstdio>
#include <cstring>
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
        std::fprintf(stderr, "%s: %s: %s\n", argv[i], core::stepName(result.step),
                     result.error ? std::strerror(result.error) : "refused");
    }
    return failed ? 1 : 0;
}
