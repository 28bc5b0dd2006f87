#include "EraseList.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <system_error>

#include "erasure/EraseEngine.h"
#include "erasure/Verdicts.h"

namespace cli {
namespace {

// The next entry at or after `i` that was not dropped.
size_t nextKept(const BoundList& list, size_t i) {
    while (i < list.size() && list.dropped(i)) ++i;
    return i;
}

void tickNow(const EraseSettings& settings, core::EraseEngine* engine) {
    if (!settings.tick) return;
    int64_t inWork = 0;
    if (engine)
        for (size_t index : engine->inWork())
            if (const auto progress = engine->progressOf(index)) inWork += progress->written;
    settings.tick(inWork);
}

// Feeds the list to the engine in list order while the outcomes are taken in that order. The
// wait for the next outcome wakes for a stopping signal too, which stops the engine; the engine
// wakes it through `done`, an event descriptor, when an outcome may be ready.
size_t withEngine(core::EraseEngine& engine, BoundList& list, StopSignals& stop, int done,
                  const EraseSettings& settings) {
    engine.setOnDone([done] {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(done, &one, sizeof one);
    });
    std::deque<size_t> submitted;  // list indices in the engine, oldest first
    size_t fed = nextKept(list, 0), taken = fed;
    const int wait =
        settings.tickMilliseconds > 0 && settings.tick ? settings.tickMilliseconds : -1;
    while (taken < list.size()) {
        if (stop.received()) engine.stop();
        while (fed < list.size() && !engine.stopped() && engine.submit(list.at(fed))) {
            submitted.push_back(fed);
            fed = nextKept(list, fed + 1);
        }
        if (submitted.empty()) break;  // stopped, with every outcome taken
        if (const std::optional<core::EraseResult> result = engine.next()) {
            const size_t index = submitted.front();
            submitted.pop_front();
            list.letGo(index);
            settings.outcome(index, *result);
            taken = submitted.empty() ? fed : submitted.front();
            continue;
        }
        // A wake-up whose write failed is not waited for forever: the outcomes are looked at
        // again each second whatever came.
        waitFor(done, stop, wait < 0 ? 1000 : std::min(wait, 1000));
        uint64_t count;
        [[maybe_unused]] const ssize_t drained = ::read(done, &count, sizeof count);
        tickNow(settings, &engine);
    }
    engine.setOnDone(nullptr);
    return taken;
}

// One file after another on this thread, for when the system gives not one thread more. The
// stopping signals are looked at between files, so a stop still comes at a file boundary. Each
// file gets one verdict, by the same rules as in the engine (Verdicts).
size_t onThisThread(BoundList& list, StopSignals& stop, const EraseSettings& settings) {
    core::Verdicts verdicts;
    size_t taken = nextKept(list, 0);
    for (; taken < list.size() && !stop.received(); taken = nextKept(list, taken + 1)) {
        const core::ListedFile file = list.at(taken);
        core::EraseProgress progress;
        const core::EraseResult erased = core::eraseFile(file, core::activePosix(), &progress);
        const core::EraseResult result =
            verdicts.tell(file.identity, progress.touched.load(), erased);
        list.letGo(taken);
        settings.outcome(taken, result);
        tickNow(settings, nullptr);
    }
    return taken;
}

}  // namespace

size_t eraseList(BoundList& list, StopSignals& stop, const EraseSettings& settings) {
    if (stop.received()) return 0;
    const int done = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::optional<core::EraseEngine> engine;
    if (done >= 0) {
        try {
            engine.emplace(settings.workers, core::activePosix(), settings.bytesInFlight);
        } catch (const std::system_error&) {
            // Not one worker thread: this thread erases.
        }
    }
    const size_t taken = engine ? withEngine(*engine, list, stop, done, settings)
                                : onThisThread(list, stop, settings);
    if (engine && settings.writeFailure)
        for (const core::EraseEngine::WriteFailure& failure : engine->writeFailures())
            settings.writeFailure(core::EraseEngine::describe(failure));
    engine.reset();
    if (done >= 0) ::close(done);
    return taken;
}

}  // namespace cli
