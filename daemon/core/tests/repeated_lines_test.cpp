/*
 * Checks that RepeatedLines writes the first line of each kind and key in full and counts the ones
 * that follow within its window. When a flush is given a time past due(), one summary line per
 * burst is written with the count and the last message. Afterwards due() is empty again, and the
 * next line is written in full.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repeated_lines.h"
#include "test_journal.h"

using zu::tq::LineKind;
using zu::tq::RepeatedLines;
using zu::tq::testing::TestJournal;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// The server thread and the main thread write lines of the same kinds; each
// kind, and each key within it, keeps its own burst.
TEST(RepeatedLines, CountsBurstsPerKindAndKeyFromSeveralThreads) {
    TestJournal journal;
    RepeatedLines lines(journal.ptr(), std::chrono::hours(1));
    std::vector<std::thread> writers;
    // Four threads × 250 writes make 1000 lines per burst; the first is written in full, leaving
    // 999 to report, and as every thread ends with i = 249, the last date line is the same
    // whichever thread finishes last.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&lines] {
            for (int i = 0; i < 250; ++i) {
                lines.write(LineKind::MissingComponent, "SAM not initialized!");
                lines.write(LineKind::ShellCommand, "date", "dry run, not executed: date -s @" + std::to_string(i));
                lines.write(LineKind::ShellCommand, "amixer", "dry run, not executed: amixer");
            }
        });
    for (auto& w : writers) w.join();
    EXPECT_THAT(journal.lines(), UnorderedElementsAre("SAM not initialized!", "dry run, not executed: date -s @0",
                                                      "dry run, not executed: amixer"));
    ASSERT_TRUE(lines.due());
    journal.clear();
    // Flushing an hour past due() closes every burst; the one-hour window shows as 3600000 ms.
    lines.flush(*lines.due() + std::chrono::hours(1));
    EXPECT_THAT(journal.lines(),
                UnorderedElementsAre("repeated 999 times within 3600000 ms, the last: SAM not initialized!",
                                     "repeated 999 times within 3600000 ms, the last: dry run, not executed: amixer",
                                     "repeated 999 times within 3600000 ms, the last: dry run, not executed: date -s @249"));
    EXPECT_FALSE(lines.due());
    // A new window begins with a line written in full.
    journal.clear();
    lines.write(LineKind::MissingComponent, "GUI not initialized!");
    EXPECT_THAT(journal.lines(), ElementsAre("GUI not initialized!"));
}

}  // namespace
