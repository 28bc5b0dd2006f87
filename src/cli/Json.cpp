/*
 * Turns bytes into JSON string literals and report fields: quoted walks the bytes one UTF-8
 * sequence at a time, copying valid text and escaping what JSON requires; outcomeId folds a step's
 * name into an identifier, and base64 encodes raw bytes.
 */
#include "Json.h"

#include <cstdint>
#include <cstdio>

#include "erasure/EscapedText.h"

namespace cli {
namespace {

void appendEscaped(std::string& out, unsigned value) {
    char code[8];
    std::snprintf(code, sizeof code, "\\u%04x", value);
    out += code;
}

std::string quoted(std::string_view bytes, bool escapeInvalid) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        char32_t decoded;
        const size_t length = core::utf8Sequence(
            reinterpret_cast<const unsigned char*>(bytes.data()) + i, bytes.size() - i, decoded);
        // A byte that starts no valid sequence: a name keeps it as a lone surrogate, text leaves
        // it out; it moves on one byte so that the next may start a valid sequence.
        if (length == 0) {
            if (escapeInvalid) appendEscaped(out, 0xdc00 + c);
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            appendEscaped(out, c);
        } else {
            out.append(bytes.substr(i, length));
        }
        i += length;
    }
    return out + "\"";
}

}  // namespace

std::string jsonName(std::string_view bytes) { return quoted(bytes, true); }

std::string jsonText(std::string_view text) { return quoted(text, false); }

std::string outcomeId(core::EraseStep step) {
    std::string id;
    bool gap = false;
    for (const char* c = core::stepName(step); *c; ++c) {
        const char lower = (*c >= 'A' && *c <= 'Z') ? char(*c - 'A' + 'a') : *c;
        const bool word = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
        if (!word) {
            // A gap counts only once something was written, and an '_' goes only before a
            // following letter or digit, so "(a) b." gives a_b.
            gap = !id.empty();
            continue;
        }
        if (gap) id += '_';
        gap = false;
        id += lower;
    }
    return id;
}

std::string base64(std::string_view bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        // A short last group is padded: "ab" is 0x616200, whose 6-bit parts 24, 22 and 8 give
        // "YWI", with '=' for the fourth.
        out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return out;
}

}  // namespace cli
