#pragma once

class QWidget;

namespace platform {

// Moves a top-level window so that it sits in the middle of its screen's free area, frame
// included where the frame is already known.
void centreOnScreen(QWidget* window);

}  // namespace platform
