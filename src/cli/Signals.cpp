/*
 * Turns the stopping signals into a readable descriptor. The constructor blocks them in this
 * thread and opens a signalfd, received reads one signal without waiting and keeps the first, and
 * waitFor polls that descriptor beside another.
 */
#include "Signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <initializer_list>

namespace cli {

StopSignals::StopSignals() {
    sigemptyset(&m_signals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&m_signals, signal);
    pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    m_fd = ::signalfd(-1, &m_signals, SFD_NONBLOCK | SFD_CLOEXEC);
}

StopSignals::~StopSignals() {
    if (m_fd >= 0) ::close(m_fd);
}

int StopSignals::received() {
    if (const int signal = m_received.load()) return signal;
    signalfd_siginfo info;
    if (m_fd >= 0 && ::read(m_fd, &info, sizeof info) == ssize_t(sizeof info)) {
        int none = 0;
        // Only the first signal is kept, even when two threads each read one at once.
        m_received.compare_exchange_strong(none, int(info.ssi_signo));
    }
    return m_received.load();
}

void waitFor(int fd, StopSignals& stop, int milliseconds) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    ::poll(watched, 2, milliseconds);  // woken by a signal (EINTR) too
}

}  // namespace cli
