/*
 * Keeps one process-wide record of the request, the live blockers and a test hook, and ends the
 * event loop only once a request stands, no blocker lives and no hook is set. A signal only writes
 * a byte to a non-blocking pipe whose read end a socket notifier watches, so the request itself is
 * made from the event loop. The last blocker to go posts the finish again.
 */
#include "Termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform {
namespace {

struct State {
    bool requested = false;
    std::vector<TerminationBlocker*> blockers;
    std::function<void()> hook;
};

State& state() {
    static State instance;
    return instance;
}

// Runs from the top of the event loop. QCoreApplication::exit also leaves nested loops, so it
// must not run while a blocker (and its nested loop) is still active.
void finishIfFree() {
    State& s = state();
    if (!s.requested || !s.blockers.empty() || s.hook) return;
    QCoreApplication::exit(0);
}

void postFinish() {
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &finishIfFree, Qt::QueuedConnection);
}

int signalPipe[2] = {-1, -1};

// Only what is safe in a signal handler: one byte down the pipe, errno kept.
void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void requestTermination() {
    State& s = state();
    const bool first = !s.requested;
    s.requested = true;
    // Only the first request tells blockers; the list is walked as a copy, so a callback that adds
    // or removes a blocker does not disturb the iteration.
    if (first)
        for (TerminationBlocker* blocker : std::vector<TerminationBlocker*>(s.blockers))
            if (blocker->m_onRequest) blocker->m_onRequest();
    if (s.hook) {
        s.hook();
        return;
    }
    postFinish();
}

bool terminationRequested() { return state().requested; }

TerminationBlocker::TerminationBlocker(std::function<void()> onRequest)
    : m_onRequest(std::move(onRequest)) {
    state().blockers.push_back(this);
    if (state().requested && m_onRequest) m_onRequest();
}

TerminationBlocker::~TerminationBlocker() {
    State& s = state();
    s.blockers.erase(std::remove(s.blockers.begin(), s.blockers.end(), this), s.blockers.end());
    if (s.blockers.empty() && s.requested && !s.hook) postFinish();
}

void requestTerminationOnSignals() {
    auto* app = QCoreApplication::instance();
    // Once the pipe exists, a second call changes nothing.
    if (!app || signalPipe[0] >= 0) return;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
        char bytes[16];
        // Every pending byte is read off, so several signals make one request; the read end is
        // non-blocking, so this stops once it is empty.
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        requestTermination();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal, &action, nullptr);
}

void setTerminationHook(std::function<void()> hook) { state().hook = std::move(hook); }

void resetTermination() { state().requested = false; }

}  // namespace platform
