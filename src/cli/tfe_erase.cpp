// Erases files with the program's own erasure engine, so that it can be timed beside other
// tools. Prints each file that was not erased with the reason, its name escaped as the window
// shows it. The benchmarks' driver; the installed command is tovrin-erase, over the same code.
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

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Arguments.h"
#include "cli/BoundList.h"
#include "cli/EraseList.h"
#include "cli/Signals.h"
#include "erasure/EraseEngine.h"
#include "erasure/EscapedText.h"

namespace {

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
        static_cast<unsigned long long>(cli::kMostWorkers), core::EraseEngine::defaultWorkers(),
        static_cast<unsigned long long>(cli::kMostInFlightMiB),
        static_cast<long long>(core::EraseEngine::defaultBytesInFlight() >> 20));
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "tfe_erase: %s\n", what.c_str());
    printUsage(stderr);
    return 2;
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
            if (i + 1 == argc) return usageError(std::string(word) + " needs a value");
            std::string error;
            const std::optional<int64_t> value = cli::tuningValue(word, argv[++i], error);
            if (!value) return usageError(error);
            if (word == "--workers")
                options.workers = unsigned(*value);
            else
                options.bytesInFlight = *value;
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

const char kNotErased[] = "not erased: the run was stopped first";

void report(std::string_view path, const std::string& reason) {
    const std::string line = core::escapedText(path) + ": " + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const std::optional<int> status = parse(argc, argv, options)) return *status;
    if (options.help) {
        printUsage(stdout);
        return 0;
    }
    // Every file on a FUSE or network disk is held open from its listing to its turn.
    core::raiseOpenFileLimit();
    cli::StopSignals stop;  // before any thread is made, so that each inherits the blocked signals
    if (stop.fd() < 0) {
        std::fprintf(stderr, "tfe_erase: cannot make the descriptors it waits on: %s\n",
                     std::strerror(errno));
        return 1;
    }

    const cli::Absolute absolute;
    cli::BoundList list;
    if (options.nulEnded) {
        if (const int error = cli::readPaths(STDIN_FILENO, stop, absolute, list)) {
            std::fprintf(stderr, "tfe_erase: cannot read the input: %s; nothing was erased\n",
                         std::strerror(error));
            return 1;
        }
    } else {
        for (const std::string& file : options.files) list.add(absolute(file));
    }

    int failed = 0;
    size_t taken = 0;
    std::vector<std::string> writeFailures;
    if (!stop.received() && list.bind(stop)) {
        // Told once, before the run, beside a line for each such file as its turn comes.
        if (const size_t unheld = list.unheld())
            std::fprintf(stderr, "tfe_erase: %s\n", core::unheldNotice(unheld).c_str());
        cli::EraseSettings settings;
        settings.workers = options.workers;
        settings.bytesInFlight = options.bytesInFlight;
        settings.outcome = [&](size_t index, const core::EraseResult& result) {
            if (result.step == core::EraseStep::NotStarted) {
                ++failed;
                report(list.path(index), kNotErased);
            } else if (result.failed()) {
                ++failed;
                report(list.path(index), core::describe(result));
            }
        };
        settings.writeFailure = [&](const std::string& sentence) {
            writeFailures.push_back(sentence);
        };
        taken = cli::eraseList(list, stop, settings);
    }
    for (; taken < list.size(); ++taken, ++failed) report(list.path(taken), kNotErased);
    // The run's last lines: once for each file system on which writing failed, what failed and
    // how many files it left unconfirmed (each was named above with that reason).
    for (const std::string& sentence : writeFailures)
        std::fprintf(stderr, "tfe_erase: %s\n", sentence.c_str());
    if (options.peakMemory) std::printf("peak memory: %.1f MiB\n", cli::peakMemoryMiB());
    if (const int signal = stop.received()) return 128 + signal;
    return failed ? 1 : 0;
}
