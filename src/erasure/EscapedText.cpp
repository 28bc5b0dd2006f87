/*
 * Turns a name's raw bytes into text that can be shown. The bytes are decoded one UTF-8 sequence
 * at a time. A character that could break a line, reorder text or start a terminal sequence
 * becomes an escape. Each byte outside a valid sequence shows as its hex.
 */
#include "EscapedText.h"

#include <cstdio>

namespace core {

namespace {

// The characters with Unicode's Bidi_Control property: marks, embeddings, overrides and
// isolates. Each can reorder the text around it.
bool isBidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

std::string hexByte(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    return text;
}

}  // namespace

// The caller must pass at least one byte (left ≥ 1), since the lead byte is read before any length
// check.
size_t utf8Sequence(const unsigned char* bytes, size_t left, char32_t& c) {
    const unsigned char lead = bytes[0];
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    size_t length = 0;
    // The narrowed second-byte ranges reject overlong forms (E0 needs A0..BF, F0 needs 90..BF),
    // surrogates (ED stops at 9F), and code points past U+10FFFF (F4 stops at 8F).
    unsigned char low = 0x80, high = 0xBF;  // what the second byte may be
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // `left < length` is tested first, so a sequence cut short at the end is never read past.
    if (left < length || bytes[1] < low || bytes[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
    // For example, E2 80 AE starts at 2, then becomes 0x80, then 0x202E.
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (bytes[i] & 0x3F);
    return length;
}

bool needsEscape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || isBidiControl(c) ||
           (c >= 0xD800 && c <= 0xDFFF);
}

std::string escapeOf(char32_t c) {
    switch (c) {
        case '\n':
            return "\\n";
        case '\t':
            return "\\t";
        case '\r':
            return "\\r";
    }
    // Only the ASCII controls and DEL reach this line, e.g. 0x1b gives \x1b; C1 controls take the
    // <U+XXXX> form.
    if (c < 0x80) return hexByte(static_cast<unsigned char>(c));
    char text[16];
    std::snprintf(text, sizeof text, "<U+%04X>", static_cast<unsigned>(c));
    return text;
}

std::string escapedText(std::string_view name) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    std::string shown;
    shown.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        char32_t c = 0;
        const size_t length = utf8Sequence(bytes + i, name.size() - i, c);
        // Only the one bad byte is escaped, and decoding resumes at the next, so valid text right
        // after it still shows.
        if (length == 0) {
            shown += hexByte(bytes[i++]);
        } else {
            if (needsEscape(c))
                shown += escapeOf(c);
            else
                shown.append(name.data() + i, length);
            i += length;
        }
    }
    return shown;
}

}  // namespace core
