#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "BoundList.h"
#include "Signals.h"
#include "erasure/Outcome.h"

namespace cli {

struct EraseSettings {
    unsigned workers = 0;
    int64_t bytesInFlight = 0;
    // Called with each entry's outcome, in list order, as soon as it is known.
    std::function<void(size_t index, const core::EraseResult& result)> outcome;
    // Called every `tickMilliseconds` while the run waits (never when that is 0), with the
    // bytes overwritten so far of the files in work, to keep a progress line up to date.
    std::function<void(int64_t bytesInWork)> tick;
    int tickMilliseconds = 0;
    // Called once the run is over with each sentence of what failed when writing to a file
    // system during it (one line for one cause: the files it left unconfirmed were told above).
    std::function<void(const std::string& sentence)> writeFailure;
};

// Erases the list's entries that were not dropped, in list order, with the engine (or, when
// the system gives not one thread more, one after another on this thread), until a stopping
// signal. Returns the index of the first entry not taken: every entry before it had its
// outcome told, those from it on were not started.
size_t eraseList(BoundList& list, StopSignals& stop, const EraseSettings& settings);

}  // namespace cli
