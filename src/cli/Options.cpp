/*
 * Reads the command line into Options in one pass, then checks the choices against each other.
 * Each word is told apart as a file, a cluster of short flags or a long option with its value.
 * Where options clash, the later one overrides the earlier, and the first problem found ends the
 * reading with its message. The usage text is built when it is asked for, so the defaults it
 * quotes come from the engine.
 */
#include "Options.h"

#include <unistd.h>

#include <string_view>

#include "Arguments.h"
#include "erasure/EraseEngine.h"
#include "erasure/EscapedText.h"

namespace cli {

// The in-flight default is shown in whole MiB, the engine's byte count shifted right by 20:
// 67108864 bytes reads 64, and any part of a MiB is dropped.
std::string usageText() {
    return "Usage: tovrin-erase [OPTION]... [--] FILE...\n"
           "       find ... -print0 | tovrin-erase [OPTION]... -0\n"
           "Erase each FILE for good: overwrite it in place, check what the disk kept, then\n"
           "delete its name. Tells each file that could not be erased, or whose erasure cannot\n"
           "be proven, and why.\n"
           "\n"
           "  -r, -R, --recursive  erase every file below each folder given, then remove the\n"
           "                       emptied folders; a symbolic link loses only its own name\n"
           "      --one-file-system  with -r, do not enter a folder on another file system\n"
           "  -f, --force          never ask; say nothing of files that do not exist\n"
           "  -i                   ask before each file\n"
           "  -I                   ask once before more than three files, or with -r\n"
           "      --interactive[=WHEN]  ask never, once (-I) or always (-i, the default)\n"
           "  -v, --verbose        tell each file as it ends\n"
           "  -q, --quiet          tell only what was not erased\n"
           "      --json           write a JSON object for each file as it ends, and the totals\n"
           "      --dry-run        bind and inspect each file, tell what would happen; change\n"
           "                       nothing\n"
           "  -0                   read the files from the standard input, each ended by NUL\n"
           "      --files0-from=FILE  read the files from FILE so (- for the standard input)\n"
           "      --workers=N      erase up to N files at once (1 to " +
           std::to_string(kMostWorkers) + "; default " +
           std::to_string(core::EraseEngine::defaultWorkers()) +
           ")\n"
           "      --in-flight=MIB  keep up to MIB MiB of files in work at once (default " +
           std::to_string(core::EraseEngine::defaultBytesInFlight() >> 20) +
           ")\n"
           "      --               end the options: every word after it is a file\n"
           "      --help           print this text and exit\n"
           "      --version        print the version and exit\n"
           "\n"
           "Every file is bound to its path before the first is touched. '/', the home folder,\n"
           "'.' and '..' are refused as folders to erase. SIGTERM, SIGINT and SIGHUP stop the\n"
           "run once the files in work are finished.\n"
           "Exit status: 0 all erased; 1 a file left under its name; 3 every name gone but an\n"
           "erasure not proven; 2 usage error; 128+N stopped by signal N.\n"
           "See tovrin-erase(1) for what each reason means.\n";
}

namespace {

// Only these three may take their value as the next word; --interactive takes one only after '='.
bool takesValue(std::string_view option) {
    return option == "--workers" || option == "--in-flight" || option == "--files0-from";
}

}  // namespace

std::optional<std::string> parseOptions(int argc, char** argv, Options& options) {
    // Set before the loop, so an option given overrides these and one not given leaves them.
    options.workers = core::EraseEngine::defaultWorkers();
    options.bytesInFlight = core::EraseEngine::defaultBytesInFlight();
    bool optionsEnded = false, nulEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // A lone "-" is a file too, as is every word after "--" and any word not starting with
        // '-'.
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            options.files.emplace_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // The letters act in order, each clearing what clashes with it, so the last one wins: -fi
        // asks always and drops force, while -if never asks.
        if (word[1] != '-') {  // short options, one or several together: -rf
            for (const char letter : word.substr(1)) {
                switch (letter) {
                    case 'r':
                    case 'R':
                        options.recursive = true;
                        break;
                    case 'f':
                        options.force = true;
                        options.ask = Options::Ask::Never;
                        break;
                    case 'i':
                        options.ask = Options::Ask::Always;
                        options.force = false;
                        break;
                    case 'I':
                        options.ask = Options::Ask::Once;
                        options.force = false;
                        break;
                    case 'v':
                        options.verbose = true;
                        options.quiet = false;
                        break;
                    case 'q':
                        options.quiet = true;
                        options.verbose = false;
                        break;
                    case '0':
                        nulEnded = true;
                        break;
                    default:
                        // The letter is escaped before it goes into the message, as it may be any
                        // byte.
                        return "unknown option '-" + core::escapedText(std::string(1, letter)) +
                               "' (a file whose name begins with '-' goes after --)";
                }
            }
            continue;
        }
        // Long options, their value after '=' or as the next word.
        const size_t equals = word.find('=');
        // With no '=', npos makes substr keep the whole word as the option, and no value is set.
        const std::string_view option = word.substr(0, equals);
        std::optional<std::string_view> value;
        if (equals != std::string_view::npos) value = word.substr(equals + 1);
        if (takesValue(option) && !value) {
            // The value then comes from the next word, which the loop skips: "--workers 4" reads
            // as "--workers=4".
            if (i + 1 == argc) return std::string(option) + " needs a value";
            value = argv[++i];
        }
        if (option == "--workers" || option == "--in-flight") {
            std::string error;
            // The error text for a bad number is filled in by tuningValue, and the first bad value
            // ends the parse.
            const std::optional<int64_t> n = tuningValue(option, *value, error);
            if (!n) return error;
            (option == "--workers" ? void(options.workers = unsigned(*n))
                                   : void(options.bytesInFlight = *n));
        } else if (option == "--files0-from") {
            options.filesFrom = std::string(*value);
        } else if (option == "--interactive") {
            // No value, as in a bare --interactive, means always.
            if (!value || *value == "always" || *value == "yes")
                options.ask = Options::Ask::Always;
            else if (*value == "once")
                options.ask = Options::Ask::Once;
            else if (*value == "never" || *value == "no" || *value == "none")
                options.ask = Options::Ask::Never;
            else
                return "--interactive takes never, once or always, not '" +
                       core::escapedText(*value) + "'";
            // Asking overrides an earlier -f, but --interactive=never leaves force as it was.
            if (options.ask != Options::Ask::Never) options.force = false;
        } else if (value) {
            // Any other long option given "=value" is refused here, before its name is checked, so
            // an unknown "--frobnicate=1" is told as taking no value.
            return "option '" + core::escapedText(option) + "' takes no value";
        } else if (option == "--recursive") {
            options.recursive = true;
        } else if (option == "--one-file-system") {
            options.oneFileSystem = true;
        } else if (option == "--preserve-root") {
            // Always so: '/' is never erased.
        } else if (option == "--force") {
            options.force = true;
            options.ask = Options::Ask::Never;
        } else if (option == "--verbose") {
            options.verbose = true;
            options.quiet = false;
        } else if (option == "--quiet" || option == "--silent") {
            options.quiet = true;
            options.verbose = false;
        } else if (option == "--json") {
            options.json = true;
        } else if (option == "--dry-run") {
            options.dryRun = true;
        } else if (option == "--help") {
            options.help = true;
        } else if (option == "--version") {
            options.version = true;
        } else {
            return "unknown option '" + core::escapedText(word) +
                   "' (a file whose name begins with '-' goes after --)";
        }
    }
    // --help and --version skip the checks below, so they work with no file and with any other
    // options.
    if (options.help || options.version) return std::nullopt;
    if (nulEnded) {
        // -0 together with --files0-from=- names the same list and is let through.
        if (options.filesFrom && *options.filesFrom != "-")
            return "-0 and --files0-from name two lists";
        // From here on -0 is just --files0-from=-, which the terminal check below relies on.
        options.filesFrom = "-";
    }
    // A list and names on the command line cannot be mixed, whatever their order.
    if (options.filesFrom && !options.files.empty())
        return "with -0 or --files0-from, the files come from the list only";
    // With -f, no file at all is not an error.
    if (!options.filesFrom && options.files.empty() && !options.force) return "no file given";
    // A question can be asked only on a terminal; and the list may not come from there too.
    const bool asks = options.ask == Options::Ask::Always ||
                      (options.ask == Options::Ask::Once &&
                       (options.recursive || options.filesFrom || options.files.size() > 3));
    // A dry run never asks, so it needs no terminal; the comparison with "-" is true only when
    // filesFrom is set to exactly that.
    if (asks && !options.dryRun && (!::isatty(STDIN_FILENO) || options.filesFrom == "-"))
        return "-i and -I ask on a terminal, and the standard input is not one";
    return std::nullopt;
}

}  // namespace cli
