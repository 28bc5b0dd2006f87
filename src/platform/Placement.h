#pragma once

class QWidget;

namespace platform {

// Whether the platform Qt runs on lets a window choose its own place: X11 does, Wayland
// does not (Qt's Wayland plugins are all named wayland...).
bool windowsPlaceThemselves();

// Moves a top-level window so that it sits in the middle of its screen's free area, frame
// included where the frame is already known. Does nothing where windows cannot place
// themselves.
void centreOnScreen(QWidget* window);

}  // namespace platform
