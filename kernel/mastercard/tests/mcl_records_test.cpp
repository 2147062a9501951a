// Data records and the mag-stripe discretionary data.
#include <gtest/gtest.h>

#include "mcl_harness.h"

using namespace mcl_test;

namespace {

TEST(MclDataRecord, EmvRecordHoldsPresentObjectsOnlyAndReplacesTheOldOne) {
    KernelHarness h;
    h.start(h.makeAct(nullptr, {}, {}));
    h.database.SetTag(Tag::Create(tagName(0x9F02), hex("000000001000"), true));
    h.database.SetTag(Tag::Create(tagName(0x9F03), Bytes{}, true));
    h.mcl.createEmvDataRecord();
    Tag* first = h.db(0xFF8105);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(hexOf(first->Find(tagName(0x9F39))->value), "07");
    EXPECT_EQ(hexOf(first->Find(tagName(0x9F02))->value), "000000001000");
    ASSERT_NE(first->Find(tagName(0x9F03)), nullptr);
    EXPECT_TRUE(first->Find(tagName(0x9F03))->value.empty());
    EXPECT_EQ(first->Find(tagName(0x57)), nullptr);  // no track 2 equivalent data
    EXPECT_EQ(first->Find(tagName(0x9F26)), nullptr);
    // The database's own objects: a later change shows in the record.
    EXPECT_EQ(first->Find(tagName(0x9F02)), h.db(0x9F02));
    h.mcl.createEmvDataRecord();
    EXPECT_NE(h.db(0xFF8105), first);
}

TEST(MclDataRecord, MagStripeRecordAndDiscretionaryData) {
    KernelHarness h;
    h.start(h.makeAct(nullptr, {}, {}));
    h.database.SetTag(Tag::Create(tagName(0x9F6B), hex("5413330089010011D4912201"), true));
    h.database.SetTag(Tag::Create(tagName(0xDF812B), hex("0123"), true));
    h.trace = {0x80, 0x2A, 'R', 'A'};
    h.mcl.createMsDataRecord();
    h.trace.push_back('D');
    Tag* record = h.db(0xFF8105);
    EXPECT_EQ(hexOf(record->Find(tagName(0x9F39))->value), "91");
    EXPECT_EQ(hexOf(record->Find(tagName(0xDF0B))->value), "802A5241");
    EXPECT_EQ(hexOf(record->Find(tagName(0x9F6D))->value), "0001");
    EXPECT_NE(record->Find(tagName(0x9F6B)), nullptr);

    h.mcl.createMsDiscretionaryData();
    Tag* dd = h.db(0xFF8106);
    EXPECT_EQ(dd->children.count(tagName(0xDF8115)), 1u);
    EXPECT_EQ(hexOf(dd->Find(tagName(0xDF812B))->value), "0123");
    EXPECT_EQ(hexOf(dd->Find(tagName(0xDF810C))->value), "02");
    EXPECT_EQ(dd->Find(tagName(0xDF812A)), nullptr);
}

}  // namespace
