#pragma once

#include <signal.h>

#include <atomic>

namespace cli {

// The stopping signals, SIGTERM, SIGINT and SIGHUP, blocked in every thread (the threads made
// later inherit the mask) and read from a descriptor: any thread may look whether one came, and
// a wait wakes for one, with no thread of their own. So a run that the system gives no thread
// to spare still stops at a file boundary. Made before any thread is.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The descriptor that becomes readable when a stopping signal comes; -1 when none could be
    // made.
    int fd() const { return m_fd; }
    // The first stopping signal that came, 0 while none has. Any thread may ask.
    int received();

private:
    sigset_t m_signals;
    int m_fd = -1;
    std::atomic<int> m_received{0};
};

// Waits until the descriptor is readable, a stopping signal comes, or `milliseconds` pass
// (-1: no limit). The caller looks at what woke it.
void waitFor(int fd, StopSignals& stop, int milliseconds = -1);

}  // namespace cli
