#include "Json.h"

#include <cstdint>
#include <cstdio>

namespace cli {
namespace {

// The length of the valid UTF-8 sequence at the start of `s`, 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF are not).
size_t utf8Length(std::string_view s) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char first = byte(0);
    if (first < 0x80) return 1;
    size_t length;
    char32_t c;
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
        c = first & 0x1f;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        c = first & 0x0f;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        c = first & 0x07;
    } else {
        return 0;
    }
    if (s.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        c = (c << 6) | (byte(i) & 0x3f);
    }
    if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10ffff))) return 0;
    if (c >= 0xd800 && c <= 0xdfff) return 0;
    return length;
}

void appendEscaped(std::string& out, unsigned value) {
    char code[8];
    std::snprintf(code, sizeof code, "\\u%04x", value);
    out += code;
}

std::string quoted(std::string_view bytes, bool escapeInvalid) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const size_t length = utf8Length(bytes.substr(i));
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
        out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return out;
}

}  // namespace cli
