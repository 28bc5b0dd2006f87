#include "Placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace platform {

bool windowsPlaceThemselves() {
    // On Wayland the compositor places every window, and puts a box over the window it
    // belongs to; a client has no say, and no way to learn where it is.
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void centreOnScreen(QWidget* window) {
    if (!windowsPlaceThemselves()) return;
    const QWidget* owner = window->parentWidget() ? window->parentWidget() : window;
    const QScreen* where = owner->screen();
    if (!where) return;
    const QRect frame = window->frameGeometry();
    window->move(where->availableGeometry().center() -
                 QPoint(frame.width() / 2, frame.height() / 2));
}

}  // namespace platform
