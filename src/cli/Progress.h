#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

// One line on a terminal, kept up to date while a run goes: files done of how many, bytes done
// of how many, the throughput and the time left. Drawn over itself with a carriage return, at
// most a few times a second; cleared before anything else is written to the same terminal, and
// when the run ends.
class ProgressLine {
public:
    ProgressLine(FILE* to, size_t files, int64_t bytes);
    // A file ended, with the bytes it was listed with.
    void fileDone(int64_t bytes);
    // Draws the line, where enough time has passed since it was last drawn, counting
    // `bytesInWork` overwritten of the files still in work.
    void update(int64_t bytesInWork);
    // Takes the line off the terminal (to write something else, or at the end).
    void clear();
    // The line as it would read after `seconds`: for tests of its wording.
    static std::string text(size_t filesDone, size_t files, int64_t bytesDone, int64_t bytes,
                            double seconds);

private:
    FILE* m_to;
    size_t m_files, m_filesDone = 0;
    int64_t m_bytes, m_bytesDone = 0;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_drawn{};
    bool m_shown = false;
};

// A count of bytes as a person reads it: 512 B, 4.0 KiB, 1.5 GiB.
std::string sizeText(double bytes);

}  // namespace cli
