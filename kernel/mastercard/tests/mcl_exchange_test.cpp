// Data exchange with the terminal: list set-up, DET handling, GET DATA choice.
#include <gtest/gtest.h>

#include "mcl_harness.h"

using namespace mcl_test;

namespace {

Tag* det(const std::string& content) {
    const Bytes v = hex(content);
    return Tag::Create(tagname::DET, v.data(), std::uint32_t(v.size()), true);
}

std::vector<std::string> names(const std::list<std::string>& l) { return {l.begin(), l.end()}; }

TEST(MclExchange, NextGetDataTagIsTheFirstReadableOneAndOthersStay) {
    KernelHarness h;
    std::list<std::string> l{tagName(0x5A), tagName(0x9F75), tagName(0x9F50)};
    EXPECT_EQ(h.mcl.GetNextGetDataTagFromList(l), tagName(0x9F75));
    EXPECT_EQ(names(l), (std::vector<std::string>{tagName(0x5A), tagName(0x9F50)}));
    std::list<std::string> none{tagName(0x5A)};
    EXPECT_EQ(h.mcl.GetNextGetDataTagFromList(none), "");
}

TEST(MclExchange, DetWriteListsKeepArrivalOrderAndTagsToReadStayUnique) {
    KernelHarness h;
    h.start(h.makeAct(nullptr, {}, {}));
    // FF8102 { DF01 01, 9F01 06.. } in that order, although 9F01 sorts first.
    h.mcl.updateWithDetData(det("FF81020DDF0101019F0106000000000001" "DF8112029F50"));
    ASSERT_EQ(h.mcl.tagsToWriteYetBeforeGenAc.size(), 2u);
    EXPECT_EQ(h.mcl.tagsToWriteYetBeforeGenAc.front()->GetName(), tagName(0xDF01));
    EXPECT_EQ(h.mcl.tagsToWriteYetBeforeGenAc.back()->GetName(), tagName(0x9F01));
    h.mcl.updateWithDetData(det("DF8112029F50"));
    EXPECT_EQ(names(h.mcl.tagsToReadYet), (std::vector<std::string>{tagName(0x9F50)}));
    EXPECT_NE(h.db(0xFF8102), nullptr);
}

TEST(MclExchange, DetStoresOnlyWhatTheTerminalMaySend) {
    KernelHarness h;
    h.start(h.makeAct(nullptr, {}, {}));
    // 9F02 may come from the terminal; DF7F is unknown and not held; 82 is
    // card data; DF8117 is configuration.
    h.mcl.updateWithDetData(det("9F0206000000001000" "DF7F0101" "82021980" "DF81170160"));
    EXPECT_EQ(hexOf(h.dbValue(0x9F02)), "000000001000");
    EXPECT_EQ(h.db(0xDF7F), nullptr);
    EXPECT_EQ(h.db(0x82), nullptr);
    EXPECT_EQ(hexOf(h.dbValue(0xDF8117)), "00");
    // An unknown tag the database holds with a value is replaced.
    h.database.SetTag(Tag::Create(tagName(0xDF7F), hex("01"), true));
    h.mcl.updateWithDetData(det("DF7F0102"));
    EXPECT_EQ(hexOf(h.dbValue(0xDF7F)), "02");
}

}  // namespace
