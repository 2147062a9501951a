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

// The lists a transaction starts with keep the order of their tag (by tag
// name); only a DET's lists keep the order the terminal wrote them in.
TEST(MclExchange, StartWriteListsGoByTagNameAndDetListsByArrival) {
    const std::string list = "DF0101019F0106000000000001";  // DF01 before 9F01
    for (const std::uint32_t name : {0xFF8102u, 0xFF8103u}) {
        for (const bool fromDet : {false, true}) {
            SCOPED_TRACE(std::to_string(name) + (fromDet ? " in a DET" : " at start"));
            KernelHarness h;
            h.hold = [](const Bytes&) { return true; };
            h.start(h.makeAct(Tag::Create(tagName(0xBF35), hex("8407A0000000041010"), true), {},
                              fromDet ? Objects{} : Objects{{name, hex(list)}}));
            h.run();
            ASSERT_EQ(h.state, Mcl::S3_WAIT_GPO);
            const std::string nameHex = name == 0xFF8102u ? "FF8102" : "FF8103";
            if (fromDet) h.mcl.updateWithDetData(det(nameHex + "0D" + list));
            const std::list<Tag*>& l =
                name == 0xFF8102u ? h.mcl.tagsToWriteYetBeforeGenAc : h.mcl.tagsToWriteYetAfterGenAc;
            std::vector<std::string> order;
            for (Tag* t : l) order.push_back(t->GetName());
            EXPECT_EQ(order, fromDet ? (std::vector<std::string>{tagName(0xDF01), tagName(0x9F01)})
                                     : (std::vector<std::string>{tagName(0x9F01), tagName(0xDF01)}));
        }
    }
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
