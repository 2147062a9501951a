/*
 * Checks the tag dictionary: the raw rows in tag_rows.inc, grouped in blocks per kernel, and
 * TagInfoMap, which builds from them one name-to-record map per kernel and one table of records by
 * slot index. Name lookups use the map of the selected kernel, while index lookups use the single
 * table that all kernels share. Where a name or index repeats, the map keeps the first row and the
 * table the last, so the two can disagree about a shared slot. The tests also pin the row counts,
 * how reinitialising interacts with selection and the compile-time index constants.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "kernel_core/tag.h"
#include "kernel_core/tag_index.h"
#include "kernel_core/tag_info.h"

namespace {

// One raw row: the kernel block it belongs to, its slot index, name, flag bits, length range, two
// parent template names and a format code.
struct Row {
    int kernel;
    int index;
    const char* name;
    unsigned flags;
    unsigned minLen;
    unsigned maxLen;
    const char* template1;
    const char* template2;
    unsigned short format;
};
const Row kRows[] = {
#include "tag_rows.inc"
};

// Reads hex pairs into a byte string; a trailing odd digit is dropped, and empty text gives an
// empty name, which is what the tests expect from a record without a template.
std::string N(const char* hex) {
    std::string s;
    for (const char* p = hex; p[0] && p[1]; p += 2) s.push_back(char(std::stoi(std::string(p, 2), nullptr, 16)));
    return s;
}

class TagDictionary : public testing::Test {
protected:
    void SetUp() override { TagInfoMap::InitializeKnownTags(); }
    void TearDown() override { Tag::clearPool(); }
};

TEST(TagDictionaryRows, CountsPerBlock) {
    struct Count {
        int rows = 0;
        std::set<std::string> names;
        std::set<int> indexes;
    };
    std::map<int, Count> blocks;
    std::set<std::string> allNames;
    std::set<int> allIndexes;
    std::vector<int> order;
    for (const Row& r : kRows) {
        Count& c = blocks[r.kernel];
        ++c.rows;
        c.names.insert(r.name);
        c.indexes.insert(r.index);
        allNames.insert(r.name);
        allIndexes.insert(r.index);
        // A kernel is appended only when its block starts, so a kernel whose rows appeared in two
        // separate runs would show up twice in the order.
        if (order.empty() || order.back() != r.kernel) order.push_back(r.kernel);
        EXPECT_LE(r.flags, 0xFFu);
        EXPECT_LE(r.minLen, r.maxLen) << r.kernel << " " << r.index;
    }
    EXPECT_EQ(sizeof kRows / sizeof kRows[0], 786u);
    EXPECT_EQ(order, (std::vector<int>{0x02, 0x03, 0xFE, 0xFD, 0x07, 0xFC}));
    struct Want {
        int kernel, rows, names, indexes;
    } wants[] = {{0x02, 180, 180, 180}, {0x03, 117, 117, 117}, {0xFE, 136, 136, 136},
                 {0xFD, 108, 108, 108}, {0x07, 87, 87, 87},    {0xFC, 158, 157, 156}};
    for (auto& w : wants) {
        SCOPED_TRACE(w.kernel);
        EXPECT_EQ(blocks[w.kernel].rows, w.rows);
        EXPECT_EQ(int(blocks[w.kernel].names.size()), w.names);
        EXPECT_EQ(int(blocks[w.kernel].indexes.size()), w.indexes);
    }
    EXPECT_EQ(allNames.size(), 328u);
    EXPECT_EQ(allIndexes.size(), 362u);
    // These indexes have no row in any block.
    for (int empty : {193, 303, 305, 306, 307, 308, 309, 310, 312}) EXPECT_EQ(allIndexes.count(empty), 0u) << empty;
}

TEST_F(TagDictionary, MapsAndTableAfterInitialisation) {
    struct Want {
        int kernel;
        std::size_t entries;
    } wants[] = {{2, 180}, {3, 117}, {0xFE, 136}, {0xFD, 108}, {7, 87}, {0xFC, 157}};
    // Each map holds one entry per distinct name, so 0xFC has 157 entries for its 158 rows.
    for (auto& w : wants) EXPECT_EQ(TagInfoMap::MapOf(w.kernel)->size(), w.entries) << w.kernel;
    int filled = 0;
    for (int i = 0; i < kTagIndexCount; ++i) filled += TagInfoMap::GetTagInfo(i) ? 1 : 0;
    // One filled table entry for each of the 362 distinct indexes counted from the rows.
    EXPECT_EQ(filled, 362);
    TagInfoMap::SelectKernel(2);
    const auto mapped = TagInfoMap::GetTagInfo(N("9F02"));
    const auto tabled = TagInfoMap::GetTagInfo(3);
    TagInfoMap::InitializeKnownTags();
    for (auto& w : wants) EXPECT_EQ(TagInfoMap::MapOf(w.kernel)->size(), w.entries) << "second run " << w.kernel;
    // The maps keep the first run's records; the table gets new ones.
    TagInfoMap::SelectKernel(2);
    // A reinitialised map keeps its record objects, while the table holds new ones for the same
    // index.
    EXPECT_EQ(TagInfoMap::GetTagInfo(N("9F02")), mapped);
    EXPECT_NE(TagInfoMap::GetTagInfo(3), tabled);
    EXPECT_EQ(TagInfoMap::GetTagInfo(3)->index, 3);
}

TEST_F(TagDictionary, SelectingKernels) {
    // Initialising selects no kernel, so name lookups fail until SelectKernel is called.
    EXPECT_FALSE(TagInfoMap::GetTagInfo(N("9F02"))) << "no kernel selected yet";
    TagInfoMap::SelectKernel(2);
    ASSERT_TRUE(TagInfoMap::GetTagInfo(N("9F02")));
    EXPECT_EQ(TagInfoMap::GetTagInfo(N("9F02"))->index, 3);
    TagInfoMap::SelectKernel(3);
    TagInfoMap::SelectKernel(0x7F);
    EXPECT_EQ(TagInfoMap::map.load(), &TagInfoMap::visa_map);
    // Kernel 5 has no map, so after selecting it name lookups fail.
    TagInfoMap::SelectKernel(5);
    EXPECT_FALSE(TagInfoMap::GetTagInfo(N("9F02")));
    TagInfoMap::SelectKernel(2);
    TagInfoMap::InitializeKnownTags();
    EXPECT_FALSE(TagInfoMap::GetTagInfo(N("9F02"))) << "initialisation clears the selection";
    EXPECT_FALSE(Tag::Create(N("9F02"))->IsKnown()) << "a tag named before the next selection has no record";
    TagInfoMap::SelectKernel(2);
    EXPECT_TRUE(Tag::Create(N("9F02"))->IsKnown());
}

TEST_F(TagDictionary, SharedSlotsAndRepeatedNames) {
    // By index the table answers with the last block's name, while kernel 2's map still sends 9F5B
    // to 48 and DF8101 to 60.
    EXPECT_EQ(TagInfoMap::GetTagInfo_Name(48), N("DF61"));
    EXPECT_EQ(TagInfoMap::GetTagInfo_Name(60), N("DF8102"));
    TagInfoMap::SelectKernel(2);
    EXPECT_EQ(TagInfoMap::GetTagInfo(N("9F5B"))->index, 48);
    EXPECT_EQ(TagInfoMap::GetTagInfo(N("DF8101"))->index, 60);
    EXPECT_EQ(TagInfoMap::GetTagInfo(N("DF8101"))->format, 0x600);
    TagInfoMap::SelectKernel(0xFC);
    EXPECT_EQ(TagInfoMap::GetTagInfo(N("CD"))->format, 0x204);
    // Create takes its format from the map, which keeps the first CD row.
    EXPECT_EQ(Tag::Create(N("CD"))->GetFormat(), 0x204) << "a tag named CD gets the map's first row too";
    EXPECT_EQ(TagInfoMap::GetTagInfo(343)->format, 0x100);
    EXPECT_EQ(TagInfoMap::GetTagInfo(N("DF8101"))->index, 60);
    EXPECT_EQ(TagInfoMap::GetTagInfo(N("DF8102"))->index, 60);
    // Missing rows and out-of-range indexes give null records, but asking an empty slot for its
    // name throws.
    EXPECT_FALSE(TagInfoMap::GetTagInfo(193));
    EXPECT_FALSE(TagInfoMap::GetTagInfo(371));
    EXPECT_FALSE(TagInfoMap::GetTagInfo(-1));
    EXPECT_THROW(TagInfoMap::GetTagInfo_Name(193), std::logic_error);
}

// The same name can have a different index, flags and lengths per kernel, as 5F57 at 0 under
// kernel 2 and at 212 under kernel 3.
TEST_F(TagDictionary, RowsPerKernel) {
    struct Case {
        int kernel;
        const char* name;
        int index;
        int flags;
        int minLen, maxLen;
        int format;
        const char* t1;
        const char* t2;
    } cases[] = {
        {2, "5F57", 0, 7, 1, 1, 0x200, "", ""},
        {3, "5F57", 212, 17, 2, 2, 0x203, "", ""},
        {0xFE, "5F57", 0, 5, 1, 1, 0x200, "", ""},
        {2, "DF8107", 26, 1, 0, 32766, 0x100, "", ""},
        {0xFC, "DF8107", 316, 1, 1, 1, 0x100, "", ""},
        {2, "9F70", 121, 15, 0, 192, 0x100, "", ""},
        {0xFD, "83", 195, 3, 0, 32766, 0x100, "", ""},
        {0xFE, "9F18", 213, 5, 4, 4, 0x100, "71", "72"},
        {0xFE, "86", 266, 5, 0, 261, 0x100, "71", "72"},
        {2, "9F26", 6, 9, 8, 8, 0x100, "77", ""},
        {2, "57", 161, 9, 0, 19, 0x100, "77", "70"},
        {2, "9F38", 114, 9, 0, 240, 0x100, "A5", ""},
        {2, "9F5E", 49, 9, 8, 11, 0x216, "BF0C", ""},
        {3, "DF11", 196, 1, 1, 1, 0x100, "BF56", "BF57"},
        {0xFE, "9F26", 6, 9, 8, 8, 0x100, "77", ""},  // card data: the contact kernel needs RA
        {0xFE, "9B", 237, 1, 2, 2, 0x100, "", ""},
        {0xFC, "C5", 315, 9, 1, 1, 0x100, "", ""},
        {7, "94", 10, 9, 4, 248, 0x100, "77", ""},
        {7, "9F4B", 138, 9, 1, 32766, 0x100, "77", "80"},
        {0xFE, "9F4B", 138, 9, 1, 32766, 0x100, "77", "80"},
        {7, "DF61", 48, 9, 1, 254, 0x100, "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " kernel " + std::to_string(c.kernel));
        TagInfoMap::SelectKernel(c.kernel);
        auto rec = TagInfoMap::GetTagInfo(N(c.name));
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->index, c.index);
        EXPECT_EQ(rec->flags, c.flags);
        EXPECT_EQ(rec->minLen, c.minLen);
        EXPECT_EQ(rec->maxLen, c.maxLen);
        EXPECT_EQ(rec->format, c.format);
        EXPECT_EQ(rec->Template1(), N(c.t1));
        EXPECT_EQ(rec->Template2(), N(c.t2));
    }
    // 9F4E has the same index and minimum length under all six kernels.
    for (int k : {2, 3, 0xFE, 0xFD, 7, 0xFC}) {
        TagInfoMap::SelectKernel(k);
        auto rec = TagInfoMap::GetTagInfo(N("9F4E"));
        ASSERT_TRUE(rec) << k;
        EXPECT_EQ(rec->index, 99);
        EXPECT_EQ(rec->minLen, 32766);
    }
}

TEST_F(TagDictionary, AddedRowsFollowFirstAndLastRules) {
    // Kernel 4 adds to amex_map. The flags 0x1FF come back as 0xFF, and the four-byte name and
    // five-byte template come back empty.
    TagInfoMap::Add(4, 193, N("C1C2C3C4"), 0x1FF, 1, 2, N("7071727374"), "", 0x100);
    auto rec = TagInfoMap::GetTagInfo(193);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->flags, 0xFF) << "flags are cut to 8 bits";
    EXPECT_EQ(TagInfoMap::GetTagInfo_Name(193), "");
    EXPECT_EQ(rec->Template1(), "");
    EXPECT_EQ(TagInfoMap::amex_map.count(N("C1C2C3C4")), 1u);
    EXPECT_EQ(rec->iname(), 0u);
    TagInfoMap::Add(4, 193, N("C1C2C3C4"), 1, 9, 9, "", "", 0x100);
    EXPECT_EQ(TagInfoMap::GetTagInfo(193)->minLen, 9) << "last row wins in the table";
    EXPECT_EQ(TagInfoMap::amex_map[N("C1C2C3C4")]->minLen, 1) << "first row wins in the map";
    // iname reads the name bytes low byte first: 9F then 02 gives 0x029F.
    TagInfo info(N("9F02"), 1, 6, 6, "", "", 0x20C, 3);
    EXPECT_EQ(info.iname(), 0x029Fu);
    // Maps keep their records across reinitialising, so the added row is removed here to keep it
    // out of other tests.
    TagInfoMap::amex_map.clear();
}

// Checked at compile time: each constant equals a table index, and the two names that share slot
// 60 both map to it.
TEST(TagIndexHeader, NamesTheIndexesOfEachKernel) {
    static_assert(tag_index::mc::T_9F02 == 3, "");
    static_assert(tag_index::visa::T_5F57 == 212, "");
    static_assert(tag_index::mc::T_5F57 == 0, "");
    static_assert(tag_index::gmt::T_DF8101 == 60 && tag_index::gmt::T_DF8102 == 60, "");
    static_assert(tag_index::mc::T_9F5B == 48 && tag_index::upay::T_DF61 == 48, "");
    static_assert(tag_index::upay::T_94 == 10 && tag_index::upay::T_9F4B == 138, "");
    static_assert(tag_index::contact::T_9F26 == 6 && tag_index::mir::T_DF8162 == 370, "");
    static_assert(tag_index::global::T_DF8102_AT_60 == 60, "");
}

}  // namespace
