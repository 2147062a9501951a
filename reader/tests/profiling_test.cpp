// The journal lines a profiling card writes for the timings its holder filled.
#include "zu/reader/card.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_journal.h"

namespace {

using Timings = std::vector<std::pair<std::string, std::int64_t>>;

struct Case {
    const char* name;
    Timings timings;
    std::vector<std::string> lines;
};

TEST(ProfilingTimes, LinesPerEntry) {
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"one entry", {{"waitCard", 1200}}, {"event: waitCard, time:  1200", "total time: 0 ms"}},
        {"two entries",
         {{"start", 1000}, {"answer", 1045}},
         {"event: start, time:  1000", "event: answer, time:  1045", "diff time: 45 ms", "total time: 45 ms"}},
        // A difference is taken only from a predecessor whose time is not 0.
        {"first at 0",
         {{"start", 0}, {"select", 30}, {"answer", 75}},
         {"event: start, time:  0", "event: select, time:  30", "event: answer, time:  75", "diff time: 45 ms",
          "total time: 75 ms"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zu::tq::testing::TestJournal journal;
        zu::reader::ProfilingCard card({0x01}, 0, false, journal.ptr());
        EXPECT_GT(card.now(), 0);  // the steady clock
        card.timings = c.timings;
        card.logTimes();
        EXPECT_EQ(journal.lines(), c.lines);
        EXPECT_TRUE(card.timings.empty());
    }
}

// A plain card's logTimes does nothing: its timings stay for the holder.
TEST(ProfilingTimes, PlainCardKeepsItsTimings) {
    zu::reader::Card card({0x01}, 0, false);
    card.timings = {{"start", 1000}};
    zu::reader::Card& held = card;
    held.logTimes();
    EXPECT_EQ(card.timings, (Timings{{"start", 1000}}));
    EXPECT_EQ(held.now(), 0);
}

}  // namespace
