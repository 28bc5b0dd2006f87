#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Signals.h"
#include "erasure/EraseFile.h"

namespace cli {

// The list once bound: each path's bytes one after another in one buffer, and beside the end
// of each the file it named, so that a long list costs little more than its text.
class BoundList {
public:
    void add(const std::string& path);
    // Binds every path to the file it names now, a few at a time: looking at a file waits on
    // the disk more than it uses the processor. False when a stopping signal came first: each
    // binder ends with the path in hand.
    bool bind(StopSignals& stop);
    size_t size() const { return m_entries.size(); }
    std::string_view path(size_t i) const;
    // The entry as bound, its path included.
    core::ListedFile at(size_t i) const;
    const core::ListedFile& listed(size_t i) const { return m_entries[i].listed; }
    // The entry's turn is over: the file held for it, if any, is let go.
    void letGo(size_t i) { m_entries[i].listed.held.reset(); }
    // Leaves the entry out of the run (not erased, and not told as stopped).
    void drop(size_t i) { m_entries[i].dropped = true; }
    bool dropped(size_t i) const { return m_entries[i].dropped; }
    // Entries that needed holding from their listing and found no room (core::unheld).
    size_t unheld() const;

private:
    void bindEvery(size_t first, size_t step, StopSignals& stop);

    struct Entry {
        size_t end;
        // Its path left empty. Where the file system tells no lives apart, it holds the file
        // until its turn is done.
        core::ListedFile listed;
        bool dropped = false;
    };
    std::string m_paths;
    std::vector<Entry> m_entries;
};

// A command line names files relative to where it runs; the core takes absolute paths only.
// Where the current folder cannot be told, a relative name stays so, and is refused. Made with
// `fromHere` false, it leaves every name as it is.
class Absolute {
public:
    explicit Absolute(bool fromHere = true);
    std::string operator()(std::string name) const;
    // How many bytes it puts before a relative name.
    size_t prefixLength() const { return m_here.size(); }

private:
    std::string m_here;
};

// Reads the paths from `fd`, each ended by a NUL byte (the last may lack it), into the list.
// Returns 0, or the errno of a failed read; a stopping signal ends the reading early, as a
// writer that never finishes must not hold off the stop.
int readPaths(int fd, StopSignals& stop, const Absolute& absolute, BoundList& list);

}  // namespace cli
