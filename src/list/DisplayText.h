#pragma once

#include <QByteArray>
#include <QString>

namespace core {

// A path as the window shows it, escaped as every name is shown (see EscapedText.h): \n, \t
// and \r, \x1b for the other ASCII controls, <U+202E> for the rest (and for half a surrogate
// pair). For showing only: the erasure keeps the path itself.
QString displayText(const QString& path);
// The same for a path's bytes as the file system holds them: what is UTF-8 shows as text, as
// above, and each byte that is not shows as \xe9.
QString displayText(const QByteArray& path);

// The same as a tooltip. Qt takes a tooltip that looks like markup for rich text, so a name
// holding "<b>" or "&lt;" would be drawn as markup: this is rich text that shows the escaped
// path literally, on one line.
QString displayToolTip(const QString& path);

}  // namespace core
