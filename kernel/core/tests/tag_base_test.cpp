/*
 * Exercises TagBase, a store that files Tag objects in numbered slots and keeps tags with no slot
 * as children of a container tag. The fixture fills the tag tables, selects kernel 2 and clears
 * the store before each test, then empties the Tag pool afterwards. Name lookups go through
 * whichever kernel is selected at call time, while a tag is filed by the record it got when
 * created, so several tests switch kernels to show the two disagreeing. Export gathers the slots
 * and the container's children into one list tag.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_core/tag_base.h"
#include "kernel_core/tag_index.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;
// Turns hex text into the raw byte string that tag names are passed as; N("9F02") gives the two
// bytes 0x9F and 0x02.
std::string N(const char* hex) {
    const Bytes b = Tag::StringToHex(std::string(hex));
    return std::string(b.begin(), b.end());
}
Bytes H(const char* hex) { return Tag::StringToHex(std::string(hex)); }

class TagBaseTest : public testing::Test {
protected:
    // InitializeKnownTags clears any kernel selection, so SelectKernel must come after it; Clear
    // runs last so every test starts with empty slots and an empty container.
    void SetUp() override {
        TagInfoMap::InitializeKnownTags();
        TagInfoMap::SelectKernel(2);
        db.Clear();
    }
    // Tests never delete tags made by Tag::Create with default arguments; the pool is emptied here
    // after each one instead.
    void TearDown() override { Tag::clearPool(); }
    TagBase db;
};

// A default-constructed store has no container tag until Clear runs, so Container() is null here,
// unlike the cleared fixture store.
TEST(TagBaseFresh, StartsEmpty) {
    TagBase fresh;
    for (int i = 0; i < kTagIndexCount; ++i) ASSERT_FALSE(fresh.IsPresent(i));
    EXPECT_EQ(fresh.Container(), nullptr);
    EXPECT_EQ(fresh.FindTag(N("5A")), nullptr);
}

TEST_F(TagBaseTest, EmptyAfterClear) {
    for (int i = 0; i < kTagIndexCount; ++i) ASSERT_FALSE(db.IsPresent(i));
    EXPECT_EQ(db.FindTag(N("9F02")), nullptr);
    EXPECT_EQ(db.FindTag(N("DF7F")), nullptr);
    // Even an empty store exports a list tag named "!" with no children, and Clear names the
    // container " ".
    Tag* e = db.Export();
    EXPECT_EQ(e->GetName(), "!");
    EXPECT_TRUE(e->IsEmptyList());
    EXPECT_EQ(db.Container()->GetName(), " ");
    // Indexes below zero or past the table report absent instead of failing.
    EXPECT_FALSE(db.IsPresent(-1));
    EXPECT_FALSE(db.IsPresent(371));
}

// A second tag with the same known name does not replace the first: its value is copied into the
// stored object, and that object is returned, so earlier pointers stay valid.
TEST_F(TagBaseTest, SetTagKeepsTheFirstObject) {
    Tag* first = Tag::Create(N("9F02"), H("000000000100"));
    Tag* second = Tag::Create(N("9F02"), H("000000000200"));
    EXPECT_EQ(db.SetTag(first), first);
    EXPECT_EQ(db.SetTag(second), first);
    EXPECT_EQ(db[tag_index::mc::T_9F02], first);
    EXPECT_EQ(first->value, H("000000000200"));

    // DF7F has no kernel 2 record, so it goes to the container, and SetTag returns the argument
    // itself; the name queries search the container as well as the slots.
    Tag* unknown = Tag::Create(N("DF7F"), H("01"));
    EXPECT_EQ(db.SetTag(unknown), unknown);
    EXPECT_EQ(db.FindTag(N("DF7F")), unknown);
    EXPECT_TRUE(db.IsPresentTag(N("DF7F")));
    EXPECT_TRUE(db.IsNotEmptyTag(N("DF7F")));
    EXPECT_FALSE(db.IsEmptyTag(N("DF7F")));
    EXPECT_EQ(db.SetTag(nullptr), nullptr);

    std::list<Tag*> list = {Tag::Create(N("5A"), H("5413")), Tag::Create(N("9F03"), H("000000000000"))};
    db.storeTags(list);
    EXPECT_TRUE(db.IsPresent(tag_index::mc::T_5A));
    EXPECT_TRUE(db.IsPresent(tag_index::mc::T_9F03));

    // The list is named "!" (0x21), and its length byte 0x1A counts the 26 bytes of its four
    // children: 4 for 5A, 9 each for 9F02 and 9F03, 4 for DF7F, with the container's child after
    // the slotted ones.
    Tag* out = db.Export();
    EXPECT_EQ(out->GetTLV(), H("211A 5A025413 9F0206000000000200 9F0306000000000000 DF7F0101"));

    // An unknown name stored again is copied into the child already there.
    Tag* again = Tag::Create(N("DF7F"), H("02"));
    EXPECT_EQ(db.SetTag(again), again);
    EXPECT_EQ(db.FindTag(N("DF7F")), unknown);
    EXPECT_EQ(unknown->value, H("02"));
    // Still one child, so the update did not append a duplicate.
    EXPECT_EQ(db.Container()->children.size(), 1u);
}

TEST_F(TagBaseTest, KernelSwitchChangesNameLookups) {
    Tag* account = Tag::Create(N("5F57"), H("00"));  // index 0 under kernel 2
    db.SetTag(account);
    EXPECT_EQ(db.Find(0), account);
    TagInfoMap::SelectKernel(3);  // index 212 under Visa
    // Under kernel 3 the name resolves to slot 212, which is empty, so the tag in slot 0 is not
    // found.
    EXPECT_EQ(db.FindTag(N("5F57")), nullptr);
    TagInfoMap::SelectKernel(2);
    EXPECT_EQ(db.FindTag(N("5F57")), account);

    // Named under Visa, stored under kernel 2: filed by the record it got then.
    db.Remove(0);
    TagInfoMap::SelectKernel(3);
    Tag* visa = Tag::Create(N("5F57"), H("01"));
    TagInfoMap::SelectKernel(2);
    EXPECT_EQ(db.SetTag(visa), visa);
    // The tag keeps index 212 from its creation under kernel 3, so it is filed there even with
    // kernel 2 selected, while a kernel 2 name lookup goes to the empty slot 0.
    EXPECT_EQ(db.Find(212), visa);
    EXPECT_EQ(db.Find(0), nullptr);
    EXPECT_EQ(db.FindTag(N("5F57")), nullptr);

    // Filed in the container while Visa had no row for it; the Mastercard
    // map gives it an empty slot, and the container is not looked at then.
    TagInfoMap::SelectKernel(3);
    Tag* terminal = Tag::Create(N("9F1C"), H("3132333435363738"));
    db.SetTag(terminal);
    EXPECT_EQ(db.FindTag(N("9F1C")), terminal);
    TagInfoMap::SelectKernel(2);
    EXPECT_EQ(db.FindTag(N("9F1C")), nullptr);
}

TEST_F(TagBaseTest, SlotsByIndex) {
    // Set with only an index creates an empty tag in the slot, named from the table.
    Tag* t = db.Set(tag_index::mc::T_9F02);
    EXPECT_EQ(t->GetName(), N("9F02"));
    EXPECT_TRUE(db.IsEmpty(tag_index::mc::T_9F02));
    db.Set(tag_index::mc::T_9F02, H("000000001000"));
    EXPECT_EQ(t->value, H("000000001000")) << "written in place";
    EXPECT_TRUE(db.IsNotEmpty(tag_index::mc::T_9F02));
    // 250 written as 12 digits packed two per byte becomes the six bytes 000000000250.
    db.SetNumber(tag_index::mc::T_9F03, 250, 12);
    EXPECT_EQ(db.Find(tag_index::mc::T_9F03)->value, H("000000000250"));
    db.SetuInt16(tag_index::mc::T_9F1A, 0x0643);
    EXPECT_EQ(db.Find(tag_index::mc::T_9F1A)->value, H("0643"));
    db.SetuInt8(tag_index::mc::T_9C, 0x20);

    // A position at or past the value's length, here 5 and then 2 for a two-byte value, leaves the
    // value unchanged.
    db.Put(tag_index::mc::T_9F1A, 0xFF, 5);
    EXPECT_EQ(db.Find(tag_index::mc::T_9F1A)->value, H("0643")) << "outside the value";
    db.Put(tag_index::mc::T_9F1A, 0xFF, 2);
    EXPECT_EQ(db.Find(tag_index::mc::T_9F1A)->value, H("0643")) << "just past the value";
    db.Put(tag_index::mc::T_9F1A, 0xF0, 1, 0x0F);
    EXPECT_EQ(db.Find(tag_index::mc::T_9F1A)->value, H("0640"));
    db.Put(tag_index::mc::T_9F1A, 0x12, 0);
    // An empty slot returns the default, 7, but a position past a present value throws an int.
    EXPECT_EQ(db.GetuInt8(tag_index::mc::T_9F1A, 0, 7), 0x12);
    EXPECT_EQ(db.GetuInt8(tag_index::mc::T_5A, 0, 7), 7);
    EXPECT_THROW(db.GetuInt8(tag_index::mc::T_9F1A, 2, 7), int);
    // isSet tests the given bits of one byte; an absent slot counts as not set.
    EXPECT_TRUE(db.isSet(tag_index::mc::T_9C, 0, 0x20));
    EXPECT_FALSE(db.isSet(tag_index::mc::T_9C, 0, 0x01));
    EXPECT_FALSE(db.isSet(tag_index::mc::T_5A, 0, 0xFF));

    // Add parses the value as child tags; 5A0101 is one child 5A holding 01.
    Tag* tmpl = db.Add(tag_index::mc::T_70, H("5A0101"));
    ASSERT_NE(tmpl, nullptr);
    EXPECT_TRUE(db.IsNotEmptyList(tag_index::mc::T_70));
    // 5A05 claims five bytes it does not have, so parsing fails, Add returns null and the slot
    // that held a list is emptied.
    EXPECT_EQ(db.Add(tag_index::mc::T_70, H("5A05")), nullptr);
    EXPECT_FALSE(db.IsPresent(tag_index::mc::T_70)) << "a value that does not parse leaves the slot empty";

    db.Remove(tag_index::mc::T_9F02);
    EXPECT_FALSE(db.IsPresent(tag_index::mc::T_9F02));
    EXPECT_EQ(t->value, H("000000001000")) << "removed, not destroyed";
}

TEST_F(TagBaseTest, SharedSlotsAndMissingRows) {
    // The table keeps the last block's names at 48 and 60.
    EXPECT_EQ(db.Set(48)->GetName(), N("DF61"));
    EXPECT_EQ(db.Set(60)->GetName(), N("DF8102"));
    // Under kernel 2, 9F5B is filed at 48 even though the table names that slot DF61.
    Tag* fromCard = Tag::Create(N("9F5B"), H("01"));
    db.Remove(48);
    EXPECT_EQ(db.SetTag(fromCard), fromCard);
    EXPECT_EQ(db.Find(48), fromCard);
    // Index 193 has no table row, so creating a tag by index throws logic_error and nothing is
    // stored.
    EXPECT_THROW(db.Set(193), std::logic_error);
    EXPECT_FALSE(db.IsPresent(193));
    const std::uint8_t one[] = {0x01};
    EXPECT_THROW(db.Add(193, H("01")), std::logic_error);
    EXPECT_THROW(db.Set(193, H("01")), std::logic_error);
    EXPECT_THROW(db.Set(193, one, 1), std::logic_error);
    EXPECT_FALSE(db.IsPresent(193));
    Tag* kept = Tag::Create(N("DF7F"), H("01"));
    // The subscript gives a writable slot, which is filled here without any naming.
    db[193] = kept;
    EXPECT_THROW(db.Set(193), std::logic_error);
    EXPECT_EQ(db.Find(193), kept) << "a failed naming leaves the slot";
    // An index past the table returns null instead of throwing.
    EXPECT_EQ(db.Set(400), nullptr);
}

}  // namespace

namespace {

// A transaction's store is reused: Clear must forget every slot and the
// unknown tags a previous transaction filled.
TEST_F(TagBaseTest, ClearForgetsAFilledStore) {
    db.SetTag(Tag::Create(N("9F02"), H("000000000100")));
    db.SetTag(Tag::Create(N("DF7F"), H("01")));
    db.Set(tag_index::mc::T_9F02, H("000000000200"));
    ASSERT_TRUE(db.IsPresent(tag_index::mc::T_9F02));
    // The first and the last slot too.
    db.Set(tag_index::mc::T_5F57, H("00"));
    // The last slot, so Clear is shown to reach both ends of the table.
    db.Set(kTagIndexCount - 1, H("01"));
    ASSERT_TRUE(db.IsPresent(0));
    ASSERT_TRUE(db.IsPresent(kTagIndexCount - 1));
    db.Clear();
    for (int i = 0; i < kTagIndexCount; ++i) ASSERT_FALSE(db.IsPresent(i)) << i;
    EXPECT_EQ(db.FindTag(N("9F02")), nullptr);
    EXPECT_EQ(db.FindTag(N("DF7F")), nullptr);
    Tag* e = db.Export();
    EXPECT_EQ(e->GetName(), "!");
    EXPECT_TRUE(e->IsEmptyList());
}

}  // namespace
