#include "TextFit.h"

#include <QFontMetricsF>
#include <cmath>

namespace {

// Qt's elidedText can hand back text a few pixels wider than it was asked for (Tahoma at 11 px
// made "/tmp/…iles/" 56.25 pixels wide for 54), and a cut drawn whole then loses its last
// letters to the cell's edge. So the result is measured whole and cut again, narrower by what
// it overshot, until it fits.
template <typename Cut>
QString cutUntilItFits(const QFontMetrics& metrics, int width, Cut cut) {
    const QFontMetricsF exact(metrics);
    for (int budget = width; budget > 0;) {
        const QString text = cut(budget);
        const int over = int(std::ceil(exact.horizontalAdvance(text) - width));
        if (over <= 0) return text;
        budget -= over;
    }
    return QString();
}

}  // namespace

QString middleCut(const QString& text, const QFontMetrics& metrics, int width) {
    if (QFontMetricsF(metrics).horizontalAdvance(text) <= width) return text;
    return cutUntilItFits(metrics, width, [&](int budget) {
        return metrics.elidedText(text, Qt::ElideMiddle, budget);
    });
}

QString pathCut(const QString& path, const QFontMetrics& metrics, int width) {
    if (QFontMetricsF(metrics).horizontalAdvance(path) <= width) return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return middleCut(path, metrics, width);
    const QString name = path.mid(slash + 1);
    const QString cut = QString(QChar(0x2026)) + QLatin1Char('/');
    return cutUntilItFits(metrics, width, [&](int budget) {
        const int room = budget - metrics.horizontalAdvance(name);
        if (slash > 0 && room >= metrics.horizontalAdvance(cut) * 2)
            return metrics.elidedText(path.left(slash + 1), Qt::ElideMiddle, room) + name;
        return cut +
               metrics.elidedText(name, Qt::ElideMiddle, budget - metrics.horizontalAdvance(cut));
    });
}
