#pragma once

#include <string>
#include <string_view>

#include "erasure/Outcome.h"

namespace cli {

// A name's bytes as a JSON string, quotes included. UTF-8 stays as it is (with the escapes
// JSON requires); each byte that is not part of valid UTF-8 is written as the lone surrogate
// \udc80 to \udcff, as Python's "surrogateescape" reads such bytes, so that os.fsencode() gives
// the name back exactly. A reader that refuses lone surrogates has the bytes in base64.
std::string jsonName(std::string_view bytes);
// Text known to be valid UTF-8, as a JSON string, quotes included.
std::string jsonText(std::string_view text);
// The identifier of an outcome in a report: its name in the outcome table in lower case,
// each run of other characters than letters and digits made one '_' ("not overwritten in place
// (journal)" is not_overwritten_in_place_journal).
std::string outcomeId(core::EraseStep step);
// The bytes in base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes);

}  // namespace cli
