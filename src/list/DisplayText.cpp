/*
 * Makes paths printable for the window: bytes go through escapedText, and text is walked by code
 * point, so a surrogate pair is tested as one character and kept whole.
 */
#include "DisplayText.h"

#include "erasure/EscapedText.h"

namespace core {

QString displayText(const QByteArray& path) {
    return QString::fromStdString(
        escapedText(std::string_view(path.constData(), size_t(path.size()))));
}

QString displayText(const QString& path) {
    QString shown;
    shown.reserve(path.size());
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar unit = path.at(i);
        char32_t c = unit.unicode();
        // A high surrogate with no low one after it, or a low one on its own, is tested alone.
        const bool pair =
            unit.isHighSurrogate() && i + 1 < path.size() && path.at(i + 1).isLowSurrogate();
        if (pair) c = QChar::surrogateToUcs4(unit, path.at(i + 1));
        if (needsEscape(c)) {
            shown += QString::fromStdString(escapeOf(c));
        } else {
            shown += unit;
            if (pair) shown += path.at(i + 1);
        }
        // Steps past the low half, which was already tested with its high half.
        if (pair) ++i;
    }
    return shown;
}

QString displayToolTip(const QString& path) {
    return QStringLiteral("<p style=\"white-space:pre\">") + displayText(path).toHtmlEscaped() +
           QStringLiteral("</p>");
}

}  // namespace core
