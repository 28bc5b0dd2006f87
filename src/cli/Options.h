#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// What tovrin-erase was asked to do.
struct Options {
    enum class Ask { Never, Once, Always };
    unsigned workers = 0;
    int64_t bytesInFlight = 0;
    bool recursive = false;
    bool oneFileSystem = false;
    bool force = false;
    Ask ask = Ask::Never;
    bool verbose = false;
    bool quiet = false;
    bool json = false;
    bool dryRun = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> filesFrom;  // --files0-from (and -0, as "-")
    std::vector<std::string> files;
};

// Reads tovrin-erase's command line. On a usage error, returns what is wrong (the caller says
// it, with the usage, and exits 2); nothing is looked at yet.
std::optional<std::string> parseOptions(int argc, char** argv, Options& options);

// The usage, with the defaults filled in.
std::string usageText();

}  // namespace cli
