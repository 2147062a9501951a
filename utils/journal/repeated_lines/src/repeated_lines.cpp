/*
 * Keeps one open burst per kind and key in a map guarded by one mutex. A line that finds no open
 * burst is written and opens a window; lines that follow within it only raise the count and
 * replace the last text. Each write first flushes the ended bursts, so a late line reports the old
 * burst before starting its own. flush, due and stop serve the owner's timer and shutdown.
 */
#include "zu/journal/repeated_lines.h"

namespace zu {

RepeatedLines::RepeatedLines(FileJournalPtr journal, std::chrono::milliseconds window)
    : journal_(journal), window_(window) {}

RepeatedLines::~RepeatedLines() = default;

void RepeatedLines::write(Kind kind, const std::string& key, const std::string& line) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Flushing first lets a line whose burst has just ended report that burst and then open a new
    // one.
    flushLocked(now);
    const auto open = bursts_.find({kind, key});
    if (open != bursts_.end()) {
        ++open->second.repeated;
        open->second.last = line;
        return;
    }
    journal_.writeLine(line);
    // With 60000 ms, a line at 0 s opens a burst ending at 60 s; lines at 10 s and 20 s leave
    // repeated at 2, and a line at 70 s first writes the count, then itself.
    if (window_.count() > 0 && !stopped_) bursts_[{kind, key}].end = now + window_;
}

RepeatedLines::Writer RepeatedLines::writer(Kind kind) {
    return [this, kind](const std::string& line) { write(kind, line); };
}

void RepeatedLines::flush(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked(now);
}

void RepeatedLines::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    // time_point::max() ends every window, so each burst is reported or dropped.
    flushLocked(Clock::time_point::max());
}

void RepeatedLines::flushLocked(Clock::time_point now) {
    for (auto it = bursts_.begin(); it != bursts_.end();) {
        const Burst& burst = it->second;
        if (burst.end > now) {
            ++it;
            continue;
        }
        if (burst.repeated > 0)
            journal_.writeLine("repeated " + std::to_string(burst.repeated) + " times within " +
                               std::to_string(window_.count()) + " ms, the last: " + burst.last);
        // A burst that counted nothing is erased without a line.
        it = bursts_.erase(it);
    }
}

// A window without counted lines needs no wake-up: it simply ends.
std::optional<RepeatedLines::Clock::time_point> RepeatedLines::due() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Clock::time_point> first;
    for (const auto& open : bursts_)
        if (open.second.repeated > 0 && (!first || open.second.end < *first)) first = open.second.end;
    return first;
}

}  // namespace zu
