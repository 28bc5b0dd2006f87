#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The bounds both commands put on --workers and --in-flight.
constexpr uint64_t kMostWorkers = 1024;
constexpr uint64_t kMostInFlightMiB = uint64_t(1) << 20;  // 1 TiB: no bound worth the name

// A whole decimal number from `least` to `most`: digits only, with no sign, space or suffix.
std::optional<uint64_t> wholeNumber(std::string_view text, uint64_t least, uint64_t most);

// The value of --workers or --in-flight (`option`), or why it is not one: bytes for
// --in-flight. `error` is left empty when the value is good.
std::optional<int64_t> tuningValue(std::string_view option, std::string_view value,
                                   std::string& error);

// The largest resident size the process reached, in MiB.
double peakMemoryMiB();

}  // namespace cli
