#include "DisplayText.h"

namespace core {

namespace {

// The characters with Unicode's Bidi_Control property: marks, embeddings, overrides and
// isolates. Each can reorder the text around it.
bool isBidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool needsEscape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || isBidiControl(c) ||
           (c >= 0xD800 && c <= 0xDFFF);
}

QString escape(char32_t c) {
    switch (c) {
        case '\n':
            return QStringLiteral("\\n");
        case '\t':
            return QStringLiteral("\\t");
        case '\r':
            return QStringLiteral("\\r");
    }
    if (c < 0x80) return QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
    return QStringLiteral("<U+%1>").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
}

// The length of the UTF-8 sequence at the start of `bytes` (of `left` bytes), or 0 when it is
// not one: a stray or missing continuation byte, an overlong form, a surrogate, or a code point
// past U+10FFFF.
int utf8Sequence(const unsigned char* bytes, qsizetype left) {
    const unsigned char lead = bytes[0];
    if (lead < 0x80) return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // what the second byte may be
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || bytes[1] < low || bytes[1] > high) return 0;
    for (int i = 2; i < length; ++i)
        if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
    return length;
}

}  // namespace

QString displayText(const QByteArray& path) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(path.constData());
    QString shown;
    qsizetype run = 0;  // where the UTF-8 not yet shown starts
    for (qsizetype i = 0; i < path.size();) {
        const int length = utf8Sequence(bytes + i, path.size() - i);
        if (length > 0) {
            i += length;
            continue;
        }
        shown += displayText(QString::fromUtf8(path.constData() + run, i - run));
        shown += QStringLiteral("\\x%1").arg(uint(bytes[i]), 2, 16, QLatin1Char('0'));
        run = ++i;
    }
    return shown + displayText(QString::fromUtf8(path.constData() + run, path.size() - run));
}

QString displayText(const QString& path) {
    QString shown;
    shown.reserve(path.size());
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar unit = path.at(i);
        char32_t c = unit.unicode();
        const bool pair =
            unit.isHighSurrogate() && i + 1 < path.size() && path.at(i + 1).isLowSurrogate();
        if (pair) c = QChar::surrogateToUcs4(unit, path.at(i + 1));
        if (needsEscape(c)) {
            shown += escape(c);
        } else {
            shown += unit;
            if (pair) shown += path.at(i + 1);
        }
        if (pair) ++i;
    }
    return shown;
}

QString displayToolTip(const QString& path) {
    return QStringLiteral("<p style=\"white-space:pre\">") + displayText(path).toHtmlEscaped() +
           QStringLiteral("</p>");
}

}  // namespace core
