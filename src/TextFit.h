// Cutting text to fit a width in pixels, for the list and the progress line.
#pragma once

#include <QFontMetrics>
#include <QString>

// `text` cut in its middle to fit `width`, measured whole.
QString middleCut(const QString& text, const QFontMetrics& metrics, int width);

// A path as it fits in `width`: whole if it can be, else with its folder cut in the middle and
// the file's name whole; a name too long for that is cut in its own middle after "…/".
QString pathCut(const QString& path, const QFontMetrics& metrics, int width);
