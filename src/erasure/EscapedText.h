#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// How a name is shown to a person, wherever it is shown: the window's list and messages, and
// the command line's reports. Control characters, line and paragraph separators and
// bidirectional controls become visible escapes, so that a name can neither break a line, nor
// move or hide what follows it, nor send a terminal sequence. Everything else is shown as it
// is. For showing only: the erasure keeps the name itself.

// Whether the character is shown as an escape: the C0 and C1 controls and DEL, U+2028 and
// U+2029, the bidirectional controls, and surrogates (half a pair in UTF-16).
bool needsEscape(char32_t c);
// The escape of such a character: \n, \t or \r; \x1b for another ASCII control; <U+202E> for
// the rest.
std::string escapeOf(char32_t c);
// The length of the UTF-8 sequence at the start of `bytes` (of `left` bytes), or 0 when it is
// not one: a stray or missing continuation byte, an overlong form, a surrogate, or a code point
// past U+10FFFF. The code point goes to `c`.
size_t utf8Sequence(const unsigned char* bytes, size_t left, char32_t& c);
// A name's bytes as the file system holds them: what is UTF-8 shows as text, escaped as above,
// and each byte that is not shows as \xe9.
std::string escapedText(std::string_view bytes);

}  // namespace core
