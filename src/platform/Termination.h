#pragma once

#include <functional>

namespace platform {

// Asks the application to end. Like a posted quit message, it takes effect once the event loop
// is back at the top: code running now finishes first, and so does every stretch of work held
// open by a TerminationBlocker, which is told of the request so that it can wind down.
void requestTermination();
bool terminationRequested();

// Holds a termination request back while it lives. `onRequest` is called once when the request
// comes (at once, if it came before): an erasure run then stops starting files.
class TerminationBlocker {
public:
    explicit TerminationBlocker(std::function<void()> onRequest = {});
    ~TerminationBlocker();
    TerminationBlocker(const TerminationBlocker&) = delete;
    TerminationBlocker& operator=(const TerminationBlocker&) = delete;

private:
    std::function<void()> m_onRequest;
    friend void requestTermination();
};

// SIGTERM, SIGHUP and SIGINT (a logout, a closed terminal, Ctrl+C) request termination as Exit
// does, from the event loop, so that the program ends the same orderly way.
void requestTerminationOnSignals();

// Test seam: while a hook is set, a request is recorded and handed to the hook instead of
// ending the event loop (blockers are still told). resetTermination forgets earlier requests.
void setTerminationHook(std::function<void()> hook);
void resetTermination();

}  // namespace platform
