/*
 * Checks that a Card built with false as its third argument reads now() as 0, keeps its one pushed
 * timing through logTimes(), and holds the given id and type.
 */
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

}  // namespace
}  // namespace reader
}  // namespace zu
