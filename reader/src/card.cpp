/*
 * Provides card records, including a profiling card that writes its collected timings to a journal
 * through the shared timing formatter.
 */
#include "zu/reader/card.h"

#include <chrono>

namespace zu {
namespace reader {

ProfilingCard::ProfilingCard(std::vector<std::uint8_t> id, std::uint8_t type, bool qdl, zu::FileJournalPtr j)
    : Card(std::move(id), type, qdl), journal(j) {}

std::int64_t ProfilingCard::now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Timings are cleared after logging, so each call reports only what came since the previous one.
void ProfilingCard::logTimes() {
    utils::profiling::logTimes(timings, journal);
    timings.clear();
}

namespace utils {
namespace profiling {

// Each entry is logged with its time and, unless the previous time was 0, with its gap from that
// entry; the total from first to last comes at the end. For times 100, 130 and 180, this gives
// gaps of 30 and 50 and a total of 80.
void logTimes(const std::vector<std::pair<std::string, std::int64_t>>& timings, zu::FileJournalPtr journal) {
    std::int64_t previous = 0;
    for (const auto& entry : timings) {
        journal.writeLine("event: " + entry.first + ", time:  " + std::to_string(entry.second));
        if (previous != 0) journal.writeLine("diff time: " + std::to_string(entry.second - previous) + " ms");
        previous = entry.second;
    }
    if (!timings.empty()) {
        journal.writeLine("total time: " + std::to_string(timings.back().second - timings.front().second) + " ms");
    }
}

}  // namespace profiling
}  // namespace utils
}  // namespace reader
}  // namespace zu
