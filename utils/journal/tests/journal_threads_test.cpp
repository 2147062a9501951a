// Many threads writing through copies of one handle: every line arrives whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal_test_util.h"
#include "zu/journal/file_journal.h"

using zu::test::EnvVar;
using zu::test::exists;
using zu::test::readLines;
using zu::test::ScratchDir;

namespace {

// 8 threads of 200 lines give 1600 distinct (thread, line) pairs to find.
constexpr int kThreads = 8;
constexpr int kLines = 200;

// The handle is taken by value and each lambda copies it, so every thread writes through its own
// copy.
void writeAll(zu::FileJournalPtr handle) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([handle, t] {
            // Each thread pads with its own letter to its own length (40 + 7t characters), so a
            // mixed line breaks the pattern.
            const std::string pad(40 + t * 7, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) handle.write("thread %d line %d %s end", t, i, pad.c_str());
        });
    }
    for (auto& th : threads) th.join();
}

std::vector<std::string> allLines(const ScratchDir& dir) {
    std::vector<std::string> lines;
    // Oldest generation first, so the lines come out in writing order across rotations.
    for (const char* name : {"j.2", "j.1", "j"}) {
        if (!exists(dir.path(name))) continue;
        for (auto& l : readLines(dir.path(name))) lines.push_back(std::move(l));
    }
    return lines;
}

TEST(JournalThreads, LinesOfConcurrentWritersNeverInterleave) {
    ScratchDir dir;
    EnvVar limit("ZU_JOURNAL_MAX_SIZE", nullptr);
    zu::FileJournal journal(dir.path("j"), 0);  // no rotation: every line must be there
    writeAll(zu::FileJournalPtr(&journal));
    // The whole line must match. The set counts distinct pairs, so a missing line shows as a
    // smaller total.
    const std::regex whole(R"(^\[\d{10}\] \S+ \S+ thread (\d) line (\d+) ([a-z])+ end$)");
    std::set<std::pair<int, int>> seen;
    for (const auto& line : allLines(dir)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(JournalThreads, RotationUnderConcurrentWritersKeepsLinesWhole) {
    ScratchDir dir;
    EnvVar limit("ZU_JOURNAL_MAX_SIZE", nullptr);
    // A 4096-byte limit with lines of roughly 100 to 150 bytes rotates many times. Only whole
    // lines are checked, since older generations are dropped.
    zu::FileJournal journal(dir.path("j"), 4096);
    writeAll(zu::FileJournalPtr(&journal));
    EXPECT_TRUE(exists(dir.path("j.2")));
    const std::regex whole(R"(^\[\d{10}\] \S+ \S+ thread \d line \d+ [a-z]+ end$)");
    for (const auto& line : allLines(dir)) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
