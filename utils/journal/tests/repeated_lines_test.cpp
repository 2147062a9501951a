// Bursts of like lines written from several threads at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "journal_test_util.h"
#include "zu/journal/repeated_lines.h"

using zu::RepeatedLines;
using zu::test::EnvVar;
using zu::test::ScratchDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

enum Kind : RepeatedLines::Kind { MissingComponent, ShellCommand };

// A journal of the test's own, read back without the ticks and the time.
class Journal {
public:
    Journal() : limit_("ZU_JOURNAL_MAX_SIZE", nullptr), journal_(dir_.path("j"), 0) {}
    zu::FileJournalPtr ptr() const { return zu::FileJournalPtr(&journal_); }
    std::vector<std::string> lines() const {
        static const std::regex head(R"(^\[\d{10}\] \S+ \S+ )");
        std::vector<std::string> out;
        if (!zu::test::exists(dir_.path("j"))) return out;
        for (const auto& line : zu::test::readLines(dir_.path("j"))) out.push_back(std::regex_replace(line, head, ""));
        return out;
    }
    void clear() { zu::test::writeFile(dir_.path("j"), ""); }

private:
    ScratchDir dir_;
    EnvVar limit_;
    zu::FileJournal journal_;
};

// The server thread and the main thread write lines of the same kinds; each
// kind, and each key within it, keeps its own burst.
TEST(RepeatedLines, CountsBurstsPerKindAndKeyFromSeveralThreads) {
    Journal journal;
    RepeatedLines lines(journal.ptr(), std::chrono::hours(1));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&lines] {
            for (int i = 0; i < 250; ++i) {
                lines.write(MissingComponent, "SAM not initialized!");
                lines.write(ShellCommand, "date", "dry run, not executed: date -s @" + std::to_string(i));
                lines.write(ShellCommand, "amixer", "dry run, not executed: amixer");
            }
        });
    for (auto& w : writers) w.join();
    EXPECT_THAT(journal.lines(), UnorderedElementsAre("SAM not initialized!", "dry run, not executed: date -s @0",
                                                      "dry run, not executed: amixer"));
    ASSERT_TRUE(lines.due());
    journal.clear();
    lines.flush(*lines.due() + std::chrono::hours(1));
    EXPECT_THAT(journal.lines(),
                UnorderedElementsAre("repeated 999 times within 3600000 ms, the last: SAM not initialized!",
                                     "repeated 999 times within 3600000 ms, the last: dry run, not executed: amixer",
                                     "repeated 999 times within 3600000 ms, the last: dry run, not executed: date -s @249"));
    EXPECT_FALSE(lines.due());
    // A new window begins with a line written in full.
    journal.clear();
    lines.write(MissingComponent, "GUI not initialized!");
    EXPECT_THAT(journal.lines(), ElementsAre("GUI not initialized!"));
}

// A program stops while other threads still write: every line written
// before the stop returns is in the journal or in a count, and every line
// after it is written in full.
TEST(RepeatedLines, StopWritesEveryOpenCountAndLaterLinesInFull) {
    Journal journal;
    RepeatedLines lines(journal.ptr(), std::chrono::hours(1));
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&lines, &written, t] {
            for (int i = 0; i < kLines; ++i) {
                lines.write(t % 2 ? MissingComponent : ShellCommand, "line " + std::to_string(i));
                ++written;
            }
        });
    while (written < kThreads * kLines / 2) std::this_thread::yield();
    lines.stop();
    const int beforeTheStop = written;
    const auto atTheStop = journal.lines();
    for (auto& w : writers) w.join();
    lines.write(MissingComponent, "after the stop");
    lines.write(MissingComponent, "after the stop");

    const std::regex count(R"(repeated (\d+) times within 3600000 ms, the last: line \d+)");
    const auto tally = [&count](const std::vector<std::string>& all) {
        int n = 0;
        for (const auto& line : all) {
            std::smatch m;
            n += std::regex_match(line, m, count) ? std::stoi(m[1]) : 1;
        }
        return n;
    };
    EXPECT_GE(tally(atTheStop), beforeTheStop);
    const auto all = journal.lines();
    EXPECT_EQ(tally(all), kThreads * kLines + 2);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "after the stop");
    EXPECT_EQ(all.back(), "after the stop");
    EXPECT_FALSE(lines.due());
}

}  // namespace
