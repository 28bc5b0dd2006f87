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

}  // namespace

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
