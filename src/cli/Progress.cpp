/*
 * Formats sizes and durations, and draws the progress line. fileDone adds up the files that have
 * finished, update redraws at most every 200 ms with the bytes of files still in work added in,
 * and clear wipes the line when something else must be written.
 */
#include "Progress.h"

#include <algorithm>
#include <cmath>

namespace cli {

std::string sizeText(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    size_t unit = 0;
    // Divides by 1024 until the value is below it or the unit is PiB: 1536 gives "1.5 KiB", 1023
    // gives "1023 B".
    while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

namespace {

std::string durationText(double seconds) {
    const long long whole = std::llround(seconds);
    char text[32];
    // Rounded to whole seconds, with hours shown only from an hour on: 125 s reads 2:05, 3725 s
    // reads 1:02:05.
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

}  // namespace

ProgressLine::ProgressLine(FILE* to, size_t files, int64_t bytes)
    : m_to(to), m_files(files), m_bytes(bytes) {}

void ProgressLine::fileDone(int64_t bytes) {
    ++m_filesDone;
    m_bytesDone += std::max<int64_t>(bytes, 0);
}

std::string ProgressLine::text(size_t filesDone, size_t files, int64_t bytesDone, int64_t bytes,
                               double seconds) {
    std::string line = std::to_string(filesDone) + " of " + std::to_string(files) + " files, " +
                       sizeText(double(bytesDone)) + " of " + sizeText(double(bytes));
    // Throughput and time left only once there is something to go by.
    if (seconds >= 0.5 && bytesDone > 0) {
        // The mean rate since the start: 100 MiB in 10 s is 10.0 MiB/s, and 300 MiB left at that
        // rate reads 0:30.
        const double rate = bytesDone / seconds;
        line += ", " + sizeText(rate) + "/s, " +
                durationText(double(std::max<int64_t>(bytes - bytesDone, 0)) / rate) + " left";
    }
    return line;
}

void ProgressLine::update(int64_t bytesInWork) {
    const auto now = std::chrono::steady_clock::now();
    // The first draw is never held back.
    if (m_shown && now - m_drawn < std::chrono::milliseconds(200)) return;
    m_drawn = now;
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    // Capped at the listed total, so the line never shows more done than there is.
    const int64_t done = std::min(m_bytes, m_bytesDone + bytesInWork);
    // \r and "erase to the end of the line": the line is drawn over the last one.
    std::fprintf(m_to, "\r%s\x1b[K", text(m_filesDone, m_files, done, m_bytes, seconds).c_str());
    std::fflush(m_to);
    m_shown = true;
}

void ProgressLine::clear() {
    if (!m_shown) return;
    std::fputs("\r\x1b[K", m_to);
    std::fflush(m_to);
    m_shown = false;
}

}  // namespace cli
