#include "Termination.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace platform {
namespace {

struct State {
    bool requested = false;
    int blockers = 0;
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
    if (!s.requested || s.blockers > 0 || s.hook) return;
    QCoreApplication::exit(0);
}

void postFinish() {
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &finishIfFree, Qt::QueuedConnection);
}

}  // namespace

void requestTermination() {
    State& s = state();
    s.requested = true;
    if (s.hook) {
        s.hook();
        return;
    }
    postFinish();
}

bool terminationRequested() { return state().requested; }

TerminationBlocker::TerminationBlocker() { ++state().blockers; }

TerminationBlocker::~TerminationBlocker() {
    State& s = state();
    if (--s.blockers == 0 && s.requested && !s.hook) postFinish();
}

void setTerminationHook(std::function<void()> hook) { state().hook = std::move(hook); }

void resetTermination() { state().requested = false; }

}  // namespace platform
