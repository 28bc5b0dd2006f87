#pragma once

#include <functional>

namespace platform {

// Asks the application to end. Like a posted quit message, it takes effect once the event loop
// is back at the top: code running now finishes first, and so does every stretch of work held
// open by a TerminationBlocker.
void requestTermination();
bool terminationRequested();

// Holds a termination request back while it lives (an erasure run must finish its files).
class TerminationBlocker {
public:
    TerminationBlocker();
    ~TerminationBlocker();
    TerminationBlocker(const TerminationBlocker&) = delete;
    TerminationBlocker& operator=(const TerminationBlocker&) = delete;
};

// Test seam: while a hook is set, a request is recorded and handed to the hook instead of
// ending the event loop. resetTermination forgets earlier requests.
void setTerminationHook(std::function<void()> hook);
void resetTermination();

}  // namespace platform
