#pragma once

#include <QWidget>

namespace platform {

// Says a line to a screen reader, whatever has the keyboard focus, and shows nothing.
//
// Qt 6.4 has no call that makes a screen reader speak. It does report a changed name or
// description over AT-SPI, but without the new text, so Orca cannot speak it (it fails on the
// event). A notification that appears is spoken by Orca wherever the focus is: this is one,
// of no size, that appears again with each line.
class Announcer : public QWidget {
    Q_OBJECT

public:
    explicit Announcer(QWidget* parent);

    void announce(const QString& line);
};

}  // namespace platform
