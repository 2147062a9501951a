#include <zu/reader/card.h>

#include "journal_file.h"

#include <gtest/gtest.h>

namespace zu {
namespace reader {
namespace {

using zu::tq::testing::JournalFile;

TEST(Card, APlainCardHasNoClockAndLogsNothing) {
    JournalFile journal;
    Card card({1, 2}, 0x08, false);
    EXPECT_EQ(card.now(), 0);
    card.timings.push_back({"start", 5});
    card.logTimes();
    EXPECT_EQ(card.timings.size(), 1u);
    EXPECT_EQ(card.cardId, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(card.cardType, 0x08);
}

TEST(Card, AProfilingCardLogsItsTimingsAndForgetsThem) {
    JournalFile journal;
    ProfilingCard card({}, 0x20, true, journal.ptr());
    EXPECT_GT(card.now(), 0);
    card.timings = {{"probe", 0}, {"select", 100}, {"read", 130}};
    card.logTimes();
    EXPECT_TRUE(card.timings.empty());
    EXPECT_EQ(journal.count("event: probe, time:  0"), 1);
    EXPECT_EQ(journal.count("event: select, time:  100"), 1);
    // No difference after a first entry whose time is 0.
    EXPECT_EQ(journal.count("diff time: 100 ms"), 0);
    EXPECT_EQ(journal.count("diff time: 30 ms"), 1);
    EXPECT_EQ(journal.count("total time: 130 ms"), 1);
}

TEST(Card, LogTimesOfOneEntryGivesATotalOfZeroAndOfNoneNothing) {
    JournalFile journal;
    utils::profiling::logTimes({}, journal.ptr());
    EXPECT_EQ(journal.text(), "");
    utils::profiling::logTimes({{"only", 42}}, journal.ptr());
    EXPECT_EQ(journal.count("event: only, time:  42"), 1);
    EXPECT_EQ(journal.count("total time: 0 ms"), 1);
    EXPECT_EQ(journal.count("diff time: 0 ms"), 0);
}

}  // namespace
}  // namespace reader
}  // namespace zu
