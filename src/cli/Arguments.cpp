/*
 * Checks the values of the options both commands share, and reports the process's peak memory.
 * tuningValue bounds --workers and --in-flight through wholeNumber and turns --in-flight from MiB
 * into bytes.
 */
#include "Arguments.h"

#include <sys/resource.h>

#include <charconv>

#include "erasure/EscapedText.h"

namespace cli {

std::optional<uint64_t> wholeNumber(std::string_view text, uint64_t least, uint64_t most) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars takes no sign or leading space, and stop != end refuses a suffix: "12k" stops at
    // 'k' and fails.
    if (error != std::errc() || stop != end || value < least || value > most) return std::nullopt;
    return value;
}

std::optional<int64_t> tuningValue(std::string_view option, std::string_view value,
                                   std::string& error) {
    const bool workers = option == "--workers";
    const uint64_t most = workers ? kMostWorkers : kMostInFlightMiB;
    const std::optional<uint64_t> n = wholeNumber(value, 1, most);
    if (!n) {
        error = std::string(option) + " takes a whole number from 1 to " + std::to_string(most) +
                ", not '" + core::escapedText(value) + "'";
        return std::nullopt;
    }
    // --in-flight 4 gives 4 << 20 = 4194304 bytes.
    return workers ? int64_t(*n) : int64_t(*n) << 20;
}

double peakMemoryMiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

}  // namespace cli
