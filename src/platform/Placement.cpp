#include "Placement.h"

#include <QScreen>
#include <QWidget>

namespace platform {

void centreOnScreen(QWidget* window) {
    const QWidget* owner = window->parentWidget() ? window->parentWidget() : window;
    const QScreen* where = owner->screen();
    if (!where) return;
    const QRect frame = window->frameGeometry();
    window->move(where->availableGeometry().center() -
                 QPoint(frame.width() / 2, frame.height() / 2));
}

}  // namespace platform
