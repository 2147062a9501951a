/*
 * Checks the single Tag: reading one BER-TLV object at a time, building trees from bytes, length
 * encoding, integer and BCD access to values, child lists and copies, the dictionary behind known
 * names, name rules, masked dumps and the order in which creation faults are reported. TagTest
 * loads the dictionary and selects kernel 2 before each test and empties the pool after; TagRead
 * uses no fixture. Tags made with pooled false are deleted in the test, pooled ones are left to
 * clearPool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "debug_capture.h"
#include "kernel_core/logging.h"
#include "kernel_core/tag.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;

std::string N(const char* hex) {
    const Bytes b = Tag::StringToHex(std::string(hex));
    return std::string(b.begin(), b.end());
}
Bytes H(const char* hex) { return Tag::StringToHex(std::string(hex)); }

class TagTest : public testing::Test {
protected:
    void SetUp() override {
        TagInfoMap::InitializeKnownTags();
        TagInfoMap::SelectKernel(2);
    }
    void TearDown() override { Tag::clearPool(); }
};

// One call to Read or Read2 and what it must give; valueOffset and pos of -1 mean unchecked, and
// valueLen is checked only for return codes 0 and 2.
struct ReadCase {
    const char* what;
    const char* in;
    int start;
    int rc;
    const char* name;
    int valueOffset;
    std::uint32_t valueLen;
    int pos;
    bool ffFiller;
};

TEST(TagRead, OneTlvAtATime) {
    // Return codes as the cases show them: 0 for an object read, 1 when only filler or nothing is
    // left, 2 when the value is cut short, 3 when the name or length cannot be read. With 5A051234
    // the value starts at 2 and claims 5 bytes; 2 are present, so the code is 2 and pos moves to
    // 7, where the value would end. In the 84 case pos is held at 0x7FFFFFFF instead of wrapping
    // past 4 GB.
    const ReadCase cases[] = {
        {"empty value at the end", "9F0200", 0, 0, "9F02", 3, 0, 3, false},
        {"long form needs a byte after it", "9F028100", 0, 3, "9F02", -1, 0, 0, false},
        {"value cut short", "5A051234", 0, 2, "5A", 2, 2, 7, false},
        {"filler around", "00005A01010000", 0, 0, "5A", 4, 1, 7, false},
        {"only filler", "000000", 0, 1, "", -1, 0, 3, false},
        {"FF is data for Read", "FFFF", 0, 3, "FFFF", -1, 0, 0, false},
        {"FF is filler for Read2", "FFFF5A0101FF", 0, 0, "5A", 4, 1, 6, true},
        {"three-byte name", "1F810201AA", 0, 0, "1F8102", 4, 1, 5, false},
        {"four-byte name", "1F81820301AA", 0, 0, "1F818203", 5, 1, 6, false},
        {"name runs out", "1F81", 0, 3, "1F81", -1, 0, 0, false},
        // The position is in and out: the filler is passed before the fault.
        {"filler before a malformed object", "00009F", 0, 3, "9F", -1, 0, 2, false},
        {"FF filler before a malformed object", "FF00FF9F02", 1, 3, "9F02", -1, 0, 3, true},
        {"no length byte", "9F02", 0, 3, "9F02", -1, 0, 0, false},
        {"five length bytes", "5A85000000000101", 0, 3, "5A", -1, 0, 0, false},
        {"82 form", "5A820003AABBCC", 0, 0, "5A", 4, 3, 7, false},
        {"84 form near 4 GB is cut, not wrapped", "5A84FFFFFFFF00", 0, 2, "5A", 6, 1, 0x7FFFFFFF, false},
        {"second object", "5A0101 9F020100", 3, 0, "9F02", 6, 1, 7, false},
        {"position past the end", "5A0101", 9, 3, "", -1, 0, 9, false},
        {"empty input", "", 0, 1, "", -1, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes in = H(c.in);
        // An exact-size heap copy, so any read past the end is caught.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[in.size() + 1]);
        std::copy(in.begin(), in.end(), exact.get());
        int pos = c.start;
        std::string name;
        int off = -1;
        std::uint32_t n = 0;
        // Read2 is used for the cases that treat FF as filler; Read takes FF as the start of a
        // name.
        const int rc = c.ffFiller ? Tag::Read2(exact.get(), std::uint32_t(in.size()), pos, name, off, n)
                                  : Tag::Read(exact.get(), std::uint32_t(in.size()), pos, name, off, n);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(name, N(c.name));
        if (c.valueOffset >= 0) {
            EXPECT_EQ(off, c.valueOffset);
        }
        // The length means something only when an object was read or its value was cut short.
        if (c.rc == 0 || c.rc == 2) {
            EXPECT_EQ(n, c.valueLen);
        }
        if (c.pos >= 0) {
            EXPECT_EQ(pos, c.pos);
        }
    }
}

TEST_F(TagTest, CreateFromBytesParsesConstructedNames) {
    // Two 9F02 children and one 5A: Find gives the first 9F02, and order follows reading position,
    // so 9F02 is 0 and 5A is 1.
    Tag* t = Tag::Create(N("70"), H("9F0206000000001000 5A0854133300896010 11 9F0201AA"));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ListCount(), 3);
    EXPECT_EQ(t->Find(N("9F02"))->value, H("000000001000")) << "the first of two equal names";
    EXPECT_EQ(t->Find(N("9F02"))->order, 0);
    EXPECT_EQ(t->Find(N("5A"))->order, 1);
    EXPECT_TRUE(t->Find(N("5A"))->IsKnown());
    // Children encode in name order, equal names in insertion order.
    EXPECT_EQ(t->GetTLV(), H("7017 5A085413330089601011 9F0206000000001000 9F0201AA"));
    // Size without encoding: 2 header bytes plus 0x17 = 23 content bytes make 25.
    EXPECT_EQ(t->GetTLVSize(), 25u);

    // A fault in a nested child fails the whole creation with nullptr instead of returning part of
    // the tree.
    EXPECT_EQ(Tag::Create(N("70"), H("77035A0512")), nullptr) << "malformed content of a nested template";
    EXPECT_EQ(Tag::Create(N("70"), H("5A05")), nullptr);
    // Empty bytes make a valid template with no children.
    Tag* empty = Tag::Create(N("70"), Bytes());
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->IsEmptyList());
    Tag* prim = Tag::Create(N("5A"), H("1234"));
    EXPECT_EQ(prim->value, H("1234"));
}

TEST_F(TagTest, NestingBeyondTheLimitIsRefused) {
    Bytes nested = H("5A0101");
    // 5A0101 wrapped in kMaxDepth + 1 templates with two-byte 82 lengths goes one level past the
    // limit, whatever the limit is, and is refused.
    for (int i = 0; i < Tag::kMaxDepth + 1; ++i) {
        Bytes outer = {0x70, 0x82, std::uint8_t(nested.size() >> 8), std::uint8_t(nested.size())};
        outer.insert(outer.end(), nested.begin(), nested.end());
        nested = outer;
    }
    EXPECT_EQ(Tag::Create(N("70"), nested, false), nullptr);
    Bytes shallow = H("5A0101");
    // Five levels with one-byte lengths parse; the result is unpooled and so deleted here.
    for (int i = 0; i < 5; ++i) {
        Bytes outer = {0x70, std::uint8_t(shallow.size())};
        outer.insert(outer.end(), shallow.begin(), shallow.end());
        shallow = outer;
    }
    Tag* ok = Tag::Create(N("70"), shallow, false);
    ASSERT_NE(ok, nullptr);
    delete ok;
}

TEST_F(TagTest, LongLengthFields) {
    Tag* t = Tag::Create(N("70"));
    // Each child encodes as 2 + 1 + 8 = 11 bytes, so 20 of them make 220 = 0xDC, above 127, which
    // needs the 81 form: 70 81 DC.
    for (int i = 0; i < 20; ++i) t->Add(N("9F02"), Bytes(8, std::uint8_t(i)));
    ASSERT_EQ(t->Length(), 220u);
    const Bytes tlv = t->GetTLV();
    EXPECT_EQ(Bytes(tlv.begin(), tlv.begin() + 3), H("7081DC"));
    EXPECT_EQ(t->GetTLVSize(), tlv.size());
    // Written in place only when it fits; its size is told either way.
    Bytes placed(tlv.size() + 1, 0xEE);
    // One byte short, EncodeTo leaves the buffer untouched and still returns the full size.
    EXPECT_EQ(t->EncodeTo(placed.data(), std::uint32_t(tlv.size() - 1)), tlv.size());
    EXPECT_EQ(placed, Bytes(tlv.size() + 1, 0xEE));
    // With the exact size the TLV fills the buffer and the guard byte after it stays EE.
    EXPECT_EQ(t->EncodeTo(placed.data(), std::uint32_t(tlv.size())), tlv.size());
    EXPECT_EQ(Bytes(placed.begin(), placed.end() - 1), tlv);
    EXPECT_EQ(placed.back(), 0xEE);
    std::uint8_t out[5];
    struct {
        std::uint32_t len;
        const char* want;
    } lens[] = {{0, "00"}, {127, "7F"}, {128, "8180"}, {255, "81FF"}, {256, "820100"},
                {65536, "83010000"}, {0x1000000, "8401000000"}};
    for (auto& l : lens) {
        // Shortest form: up to 127 in one byte, above that 81 to 84 followed by one to four
        // big-endian length bytes.
        const int n = Tag::WriteLength(out, l.len);
        EXPECT_EQ(Bytes(out, out + n), H(l.want)) << l.len;
    }
    Tag* big = Tag::Create(N("5A"));
    big->value.assign(300, 1);
    // 300 = 0x12C needs 82 01 2C, three bytes.
    EXPECT_EQ(big->GetLSize(), 3);
}

TEST_F(TagTest, ValueAccessThrowsTheValueError) {
    Tag* t = Tag::Create(N("9F02"), H("01020304"));
    // Offsets count from the start of the value and bytes read big-endian: GetuInt24(1) takes
    // bytes 1 to 3, 020304.
    EXPECT_EQ(t->GetuInt24(1), 0x020304u);
    EXPECT_EQ(t->GetuInt32(), 0x01020304u);
    EXPECT_EQ(t->GetuInt16(2), 0x0304u);
    // Access past the value throws a plain int, 10 as checked below, rather than an exception
    // class.
    EXPECT_THROW(t->GetuInt24(2), int) << "two bytes left for three";
    EXPECT_THROW(t->GetuInt32(1), int) << "three bytes left for four";
    try {
        t->GetuInt16(3);
        FAIL() << "no throw";
    } catch (int e) {
        EXPECT_EQ(e, 10);
    }
    EXPECT_THROW(t->GetuInt8(-1), int);
    // Bytes 1 to 4 do not fit a four-byte value, so the write throws before changing anything.
    EXPECT_THROW(t->PutuInt32(1, 1), int);
    EXPECT_EQ(t->value, H("01020304")) << "unchanged after a refused write";
    EXPECT_EQ(t->PutuInt8(0xFF, 3), 4);
    // With a mask, only the masked bits come from the new value: byte 01 with 0x0F under mask 0x0C
    // becomes 0D.
    EXPECT_EQ(t->PutuInt8(0x0F, 0, 0x0C), 0x0D);
    t->PutuInt24(0xAABBCC, 1);
    EXPECT_EQ(t->value, H("0DAABBCC"));
    Tag* e = Tag::Create(N("9F02"));
    // An empty value throws, and so does integer access to a constructed tag even when it has
    // value bytes.
    EXPECT_THROW(e->GetuInt8(), int);
    Tag* c = Tag::Create(N("70"));
    c->value = H("01");
    EXPECT_THROW(c->GetuInt8(), int) << "integer access to a constructed tag";
    // Assign replaces the whole value, shrinking it to 3 and then to 2 bytes.
    t->AssignuInt24(0x010203);
    EXPECT_EQ(t->value, H("010203"));
    t->AssignuInt16(0x0102);
    EXPECT_EQ(t->value, H("0102"));
}

TEST_F(TagTest, BcdNumbers) {
    // The lowest digits are kept, two per byte: 123456789 in 4 digits is 6789; an odd count rounds
    // up with a leading 0 nibble, so 5 in 3 digits is 0005; 0 digits give nothing.
    EXPECT_EQ(Tag::NumberToBCD(123456789, 4), H("6789"));
    EXPECT_EQ(Tag::NumberToBCD(5, 3), H("0005"));
    EXPECT_EQ(Tag::NumberToBCD(1234, 6), H("001234"));
    EXPECT_TRUE(Tag::NumberToBCD(5, 0).empty());
    // Bytes 13 and 20 are set as guards on both sides of where PutNumber will write.
    Tag* ui = Tag::CreateUserInterfaceRequest(0x17, 0x02);
    ASSERT_EQ(ui->value.size(), 22u);
    ui->value[13] = 0x55;
    ui->value[20] = 0x66;
    // 12 digits make 6 BCD bytes written from offset 14, so bytes 14 to 19 change and both guards
    // stay.
    ui->PutNumber(1000, 12, 14);
    EXPECT_EQ(Bytes(ui->value.begin() + 13, ui->value.begin() + 21), H("55 000000001000 66"));
    // From offset 17, six bytes would end at byte 22, past the 22-byte value.
    EXPECT_THROW(ui->PutNumber(1, 12, 17), int) << "would write past the value";
    Tag* two = Tag::Create(N("9F02"), H("1111"));
    // 3 digits need 2 bytes and only 1 is left from offset 1, so the call throws and the value is
    // kept.
    EXPECT_THROW(two->PutNumber(5, 3, 1), int) << "three digits take two bytes, one is left";
    EXPECT_EQ(two->value, H("1111"));
    EXPECT_EQ(Tag::Create(N("9F02"), H("000000010000"))->ToNumber(), 10000u);
    // A nibble above 9 counts at its value: 1A gives 1 × 10 + 10 = 20.
    EXPECT_EQ(Tag::Create(N("9F02"), H("1A"))->ToNumber(), 20u);
    EXPECT_EQ(Tag::Create(N("9F02"), H("9876"))->ToNumber(), 9876u) << "high halves above 7";
    Tag* p = Tag::Create(N("70"));
    // SetNumber creates the 9F02 child and writes 250 as 12 digits.
    p->SetNumber(N("9F02"), 250, 12);
    EXPECT_EQ(p->Find(N("9F02"))->value, H("000000000250"));
}

TEST_F(TagTest, ChildrenAndCopies) {
    Tag* t = Tag::Create(N("70"));
    t->Add(N("9F02"), H("01"));
    t->Add(N("5A"), H("02"));
    // 5A is encoded ahead of 9F02 though it was added second.
    EXPECT_EQ(t->GetTLV(), H("7007 5A0102 9F020101"));
    // A missing child makes operator[] throw std::runtime_error with a fixed message, where Find
    // returns nullptr.
    EXPECT_THROW((*t)[N("9F03")], std::runtime_error);
    try {
        (*t)[N("9F03")];
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ERROR: Tag::operator[] throw 0x0B");
    }
    EXPECT_TRUE(t->IsPresent(N("5A")));
    // IsEmpty is false for an absent child; it is true only for a child present with no value, as
    // 9F1A shows below.
    EXPECT_FALSE(t->IsEmpty(N("9F03")));

    // A second child of the name that sorts last goes after the first one.
    Tag* twice = Tag::Create(N("70"));
    Tag* first = twice->Add(N("5A"), H("01"));
    twice->Add(N("57"), H("03"));
    twice->Add(N("5A"), H("02"));
    // Find still gives the first 5A added.
    EXPECT_EQ(twice->Find(N("5A")), first);
    EXPECT_EQ(twice->GetTLV(), H("7009 570103 5A0101 5A0102"));

    // The child's own name becomes 9F03 and it encodes so, but it stays filed under 9F02, so Find
    // by the new name misses it.
    t->RenameChild(N("9F02"), N("9F03"));
    EXPECT_EQ(t->Find(N("9F03")), nullptr);
    ASSERT_NE(t->Find(N("9F02")), nullptr);
    EXPECT_EQ(t->GetTLV(), H("7007 5A0102 9F030101"));

    Tag* c = Tag::Create(N("77"), H("5A0101"));
    t->Add(c);
    // Set by name replaces only the value of an existing constructed child; its children stay and
    // its encoding is still built from them, not from AA.
    t->Set(N("77"), H("AA"));
    EXPECT_EQ(c->value, H("AA"));
    EXPECT_EQ(c->ListCount(), 1) << "children stay";
    EXPECT_EQ(c->GetTLV(), H("77035A0101"));

    Tag* n = Tag::Create(N("A5"));
    // AddNotEmpty returns its argument but files it only when it has value bytes; children alone
    // do not count.
    EXPECT_EQ(t->AddNotEmpty(n), n);
    EXPECT_FALSE(t->IsPresent(N("A5")));
    n->Add(N("50"), H("41"));
    t->AddNotEmpty(n);
    EXPECT_FALSE(t->IsPresent(N("A5"))) << "a constructed tag with only children is not added";

    // Clone is deep: new child objects with the same encoding.
    Tag* clone = Tag::Clone(t);
    EXPECT_EQ(clone->GetTLV(), t->GetTLV());
    EXPECT_NE(clone->Find(N("5A")), t->Find(N("5A")));
    t->order = 3;
    Tag* shallow = Tag::Create(N("70"));
    // Copy is shallow: it takes the same child pointers and the order field.
    shallow->Copy(t);
    EXPECT_EQ(shallow->Find(N("5A")), t->Find(N("5A")));
    EXPECT_EQ(shallow->order, 3);
    EXPECT_EQ(Tag::Clone(nullptr), nullptr);

    // Set by name without a value adds an empty child and returns it; SetuInt16 writes two bytes,
    // and a later Set without a value empties it again.
    Tag* s = t->Set(N("9F1A"));
    EXPECT_TRUE(s->value.empty());
    t->SetuInt16(N("9F1A"), 0x0643);
    EXPECT_EQ(t->Find(N("9F1A"))->value, H("0643"));
    t->Set(N("9F1A"));
    EXPECT_TRUE(t->IsEmpty(N("9F1A")));

    // Set of a tag copies it whole into the child of its name: children too.
    Tag* replacement = Tag::Create(N("77"), H("9F360200015F340101"));
    // The existing child c is returned, not the replacement, and c then shares the replacement's
    // child objects.
    EXPECT_EQ(t->Set(replacement), c);
    EXPECT_EQ(c->Find(N("9F36")), replacement->Find(N("9F36")));
    EXPECT_EQ(c->GetTLV(), replacement->GetTLV());
    Tag* other = Tag::Create(N("5A"), H("9999"));
    EXPECT_EQ(t->Set(other), t->Find(N("5A")));
    EXPECT_EQ(t->Find(N("5A"))->value, H("9999"));
    t->Remove(N("5A"));
    EXPECT_FALSE(t->IsPresent(N("5A")));
    t->Remove(N("5A"));
    auto it = t->children.begin();
    const int before = t->ListCount();
    // Removing by iterator takes one child; end in gives end back.
    t->Remove(it);
    EXPECT_EQ(t->ListCount(), before - 1);
    EXPECT_EQ(t->Remove(t->children.end()), t->children.end());
}

// Keys of any length sort as strings of unsigned bytes, equal keys in the
// order they were filed, also keys longer than the usual names.
TEST_F(TagTest, ChildrenKeepKeyOrderForKeysOfAnyLength) {
    // Names from 1 to 10 bytes with repeats, so prefixes such as 5A and 5A00, longer forms of
    // 1F8181…, and ties all bear on the order.
    const std::vector<std::string> keys = {
        N("9F02"), N("5A"), N("1F818181818181818102"), N("5A00"), N("1F8181818181818101"), N("FF"),
        N("1F81818181818101"), N("5A"), N("1F8181818181818101"), N("1F81818181818100"), N("DF8116"), N("00"),
        N("1F818181818181"), N("1F8181818181818101")};
    for (bool pooled : {true, false}) {
        SCOPED_TRACE(pooled);
        Tag* t = Tag::Create(N("70"), pooled);
        std::vector<std::pair<std::string, Tag*>> expected;
        // Add with a key files the tag under that key whatever its own name, 5A here.
        for (const std::string& k : keys) expected.emplace_back(k, t->Add(k, Tag::Create(N("5A"), pooled)));
        // Expected order: keys sorted by TagNameLess, ties kept in filing order by the stable
        // sort.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return TagNameLess()(a.first, b.first); });
        Tag* copy = Tag::Create(N("70"), pooled);
        copy->Copy(t);
        // Filed in bulk and sorted once: a few after those already there.
        Tag* bulk = Tag::Create(N("70"), true);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i == 4) bulk->children.sortFrom(0);
            // The pointer values are filing numbers 1 to 14, compared but never followed; the
            // entries are cleared before the tag goes back to the pool.
            bulk->children.append(TagKey(keys[i]), reinterpret_cast<Tag*>(std::uintptr_t(i + 1)));
        }
        bulk->children.sortFrom(4);
        for (Tag* tree : {t, copy}) {
            ASSERT_EQ(tree->children.size(), expected.size());
            std::size_t i = 0;
            for (auto& kv : tree->children) {
                EXPECT_EQ(std::string(kv.first), expected[i].first) << i;
                EXPECT_EQ(kv.second, expected[i].second) << i;
                ++i;
            }
        }
        // begin() can be indexed, so the children sit in one contiguous array.
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(std::string(bulk->children.begin()[i].first), expected[i].first) << i;
        // Many at once, in reverse order.
        std::vector<std::string> many;
        // Four reversed copies add 56 entries numbered upward from 100, so filing order can be
        // checked by value after the sort.
        for (int round = 0; round < 4; ++round) many.insert(many.end(), keys.rbegin(), keys.rend());
        for (std::size_t i = 0; i < many.size(); ++i)
            bulk->children.append(TagKey(many[i]), reinterpret_cast<Tag*>(std::uintptr_t(100 + i)));
        bulk->children.sortFrom(keys.size());
        const TagChild* all = bulk->children.begin();
        ASSERT_EQ(bulk->children.size(), keys.size() + many.size());
        for (std::size_t i = 1; i < bulk->children.size(); ++i) {
            SCOPED_TRACE(i);
            // Adjacent pairs suffice: keys never fall, and equal keys keep rising filing numbers.
            EXPECT_FALSE(all[i].first < all[i - 1].first);
            if (all[i].first == all[i - 1].first) {
                EXPECT_LT(all[i - 1].second, all[i].second) << "filing order";
            }
        }
        bulk->children.clear();
        for (const std::string& k : keys) {
            const auto first = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == k; });
            // Find returns the first tag filed under its key, and count matches how often the key
            // occurs in keys.
            EXPECT_EQ(t->Find(k), first->second) << "the first filed of its key";
            EXPECT_EQ(t->children.count(k), std::size_t(std::count(keys.begin(), keys.end(), k)));
        }
        Tag* removed = t->Find(N("1F8181818181818101"));
        // Remove by name drops only the first of the three entries under this key, leaving 2.
        t->Remove(N("1F8181818181818101"));
        EXPECT_EQ(t->children.count(N("1F8181818181818101")), 2u);
        // Find needs the whole key; a prefix of a filed key finds nothing.
        EXPECT_EQ(t->Find(N("1F81818181818181")), nullptr);
        copy->children.clear();  // it shares t's children
        // Unpooled tags are deleted here; removed was taken out of t, so it is deleted on its own.
        if (!pooled) {
            delete copy;
            delete t;
            delete removed;
        }
    }
    // A 9-byte name is read and the child is filed under it, but the child's own name is stored
    // empty, so it encodes as 01AA and the template's length is 5.
    Tag* parsed = Tag::Create(N("70"), H("1F8181818181818101 01AA 5A0101"));
    ASSERT_NE(parsed, nullptr);
    ASSERT_NE(parsed->Find(N("1F8181818181818101")), nullptr) << "filed under the name read";
    EXPECT_EQ(parsed->Find(N("1F8181818181818101"))->GetName(), "") << "too long a name is stored empty";
    EXPECT_EQ(parsed->GetTLV(), H("7005 01AA 5A0101"));
}

TEST_F(TagTest, UnpooledTreesOwnOnlyUnpooledChildren) {
    // The live count taken before the test must be reached again once all is deleted and the pool
    // cleared.
    const int live = tagcnt1;
    {
        Tag* root = Tag::Create(N("FF0D"), false);
        Tag* own = root->Add(N("BF33"), false);
        own->Add(N("9F36"), H("A000000003"), false);
        Tag* pooledChild = Tag::Create(N("DF01"), H("01"));
        root->Add(pooledChild);
        Tag* replacement = Tag::Create(N("BF33"), false);
        root->setEppi(replacement);
        EXPECT_EQ(root->Find(N("BF33")), replacement);
        // Deleting an unpooled root frees its unpooled children, but the pooled DF01 is not freed.
        delete root;
        EXPECT_EQ(pooledChild->value, H("01")) << "pooled child left to the pool";
        Tag* twice = Tag::Create(N("70"), false);
        Tag* child = Tag::Create(N("5A"), false);
        twice->Add(child);
        // One child filed under two keys is destroyed once, so the live count still comes out
        // exact.
        twice->Add(N("9F02"), child);  // filed twice, destroyed once
        delete twice;
    }
    Tag::clearPool();
    EXPECT_EQ(int(tagcnt1), live);
}

TEST_F(TagTest, DictionaryQueries) {
    // Under kernel 2, 9F02 is known and its format is 0x20C; dropping a byte from its six makes
    // the format check fail.
    Tag* amount = Tag::Create(N("9F02"), H("000000001000"));
    EXPECT_TRUE(amount->IsKnown());
    EXPECT_TRUE(amount->IncludeK());
    EXPECT_TRUE(amount->IncludeDET());
    EXPECT_TRUE(amount->IncludeACT());
    EXPECT_FALSE(amount->IncludeRA());
    EXPECT_EQ(amount->GetFormat(), 0x20C);
    EXPECT_TRUE(amount->FormatIsValid());
    amount->value.pop_back();
    EXPECT_FALSE(amount->FormatIsValid());

    // A name without a dictionary row passes every source, path, template and format check and
    // counts for RA but not for K.
    Tag* unknown = Tag::Create(N("DF7F"));
    EXPECT_FALSE(unknown->IsKnown());
    EXPECT_TRUE(unknown->IncludeRA());
    EXPECT_FALSE(unknown->IncludeK());
    EXPECT_TRUE(unknown->SourceIs(1));
    EXPECT_TRUE(unknown->PathIsValid(16));
    EXPECT_TRUE(unknown->TemplateIsValid(N("77")));
    EXPECT_TRUE(unknown->FormatIsValid());

    Tag* pan = Tag::Create(N("5A"), H("5413"));
    EXPECT_TRUE(pan->TemplateIsValid(N("70")));
    EXPECT_TRUE(pan->TemplateIsValid(N("77")));
    EXPECT_FALSE(pan->TemplateIsValid(N("A5")));
    EXPECT_FALSE(pan->TemplateIsValid(""));
    // DF8129 is valid only at top level, given as the empty template name.
    Tag* ops = Tag::Create(N("DF8129"), Bytes(8, 0));
    EXPECT_TRUE(ops->TemplateIsValid(""));
    EXPECT_FALSE(ops->TemplateIsValid(N("77")));

    struct FormatCase {
        const char* name;
        const char* value;
        bool valid;
    } formats[] = {
        {"9F7D", "0102030405060708", true},  // one of two lengths: 8
        {"9F7D", "010203040506070809", false},
        {"9F7D", "01020304050607080910111213141516", true},
        {"5F57", "00", true},  // numeric rule on the account type
        {"5F57", "10", false},
        {"9F4E", "414243", false},  // merchant name rows admit only 32766 bytes
    };
    for (auto& f : formats) {
        Tag* t = Tag::Create(N(f.name), H(f.value));
        EXPECT_EQ(t->FormatIsValid(), f.valid) << f.name << " " << f.value;
    }
    // Selecting kernel 3 affects tags created after it; pan was made under kernel 2 and keeps that
    // record, index 13.
    TagInfoMap::SelectKernel(3);
    Tag* visaPan = Tag::Create(N("5A"));
    EXPECT_TRUE(visaPan->SourceIs(1));
    EXPECT_FALSE(visaPan->SourceIs(2));
    EXPECT_TRUE(visaPan->PathIsValid(16));
    EXPECT_FALSE(visaPan->PathIsValid(32));
    EXPECT_TRUE(visaPan->PathIsValid(0));
    EXPECT_TRUE(pan->IncludeRA()) << "a tag keeps the record of the kernel it was named under";
    EXPECT_EQ(pan->info->index, 13);
}

TEST_F(TagTest, NamesAndWellKnownTags) {
    // A three-byte name is kept; set_name with four bytes stores an empty name, which is unknown
    // and encodes as the single byte 00.
    Tag* t = Tag::Create(N("9F0203"), false);
    EXPECT_EQ(t->GetName(), N("9F0203"));
    t->set_name(N("9F020304"));
    EXPECT_EQ(t->GetName(), "");
    EXPECT_FALSE(t->IsKnown());
    EXPECT_EQ(t->GetTLV(), H("00"));
    delete t;
    // BER class and form bits of the first byte decide: 70 is constructed, DF and C0 are private
    // class, BF0C and 9F02 are not.
    EXPECT_TRUE(Tag::Create(N("70"))->IsConstructed());
    EXPECT_FALSE(Tag::Create(N("5A"))->IsConstructed());
    EXPECT_TRUE(Tag::Create(N("DF8129"))->IsPrivate());
    EXPECT_FALSE(Tag::Create(N("9F02"))->IsPrivate());
    EXPECT_TRUE(Tag::Create(N("9F02"))->TagOf(N("9F02")));
    EXPECT_FALSE(Tag::Create(N("9F02"))->TagOf(""));
    // DF77 with the single byte 02.
    EXPECT_EQ(Tag::CreateL1RSP(2)->GetTLV(), H("DF770102"));
    // The message holds a UIRD child whose first value byte is the first argument.
    Tag* msg = Tag::CreateMessage(0x17, 0x02);
    ASSERT_NE(msg->Find(tagname::UIRD), nullptr);
    EXPECT_EQ(msg->Find(tagname::UIRD)->value[0], 0x17);
    EXPECT_EQ(Tag::CreateWithZeroes(N("70"), 3)->value, H("000000"));
    Tag* pl = Tag::Create(N("70"));
    pl->value = H("9F02");
    pl->Add(N("5A"), H("01"));
    // The packed list comes from the raw value 9F02; the 5A child is ignored.
    EXPECT_EQ(pl->GetPackedTagListTLV(), H("70029F02"));
    EXPECT_TRUE(Tag::Create(N("5A"), H("1234"))->StartWith(H("12")));
    // An empty prefix always matches; a prefix longer than the value never does.
    EXPECT_TRUE(Tag::Create(N("5A"), H("1234"))->StartWith(Bytes()));
    EXPECT_FALSE(Tag::Create(N("5A"), H("12"))->StartWith(H("1234")));
    EXPECT_TRUE(Tag::Create(N("5A"), H("12"))->Equals(H("12")));
    // Values are compared, names are not; through every form a caller may hold.
    Tag* pan = Tag::Create(N("5A"), H("12"));
    Tag* sameValue = Tag::Create(N("57"), H("12"));
    Bytes bytes = H("12");
    // Equals compares values only: 5A and 57 with the same bytes are equal, a null tag is not.
    EXPECT_TRUE(pan->Equals(sameValue));
    EXPECT_TRUE(pan->Equals(*sameValue));
    EXPECT_TRUE(pan->Equals(bytes));
    EXPECT_TRUE(pan->Equals(static_cast<const Tag*>(sameValue)));
    EXPECT_FALSE(pan->Equals(Tag::Create(N("5A"), H("1200"))));
    EXPECT_FALSE(pan->Equals(static_cast<Tag*>(nullptr)));
    EXPECT_TRUE(Tag::Create(N("C0"))->IsPrivate());
    EXPECT_FALSE(Tag::Create(N("BF0C"))->IsPrivate());
    EXPECT_EQ(Tag::Create(N("5A"))->GetTag(), H("5A"));
}

// The dump shows every object of the tree, card data masked.
// The PAN shows its first 6 and last 4 digits wherever it stands; what
// follows a track's separator (where issuers put PIN verification and card
// verification digits) shows nothing.
TEST_F(TagTest, DumpMasksCardData) {
    const char* pan = "5413330089601011";
    const char* track2 = "5413330089601011D2512201123456789F";
    const char* track1 = "42353431333333303038393630313031315E544553542F434152445E32353132323031313233343536373839";
    Tag* t = Tag::Create(N("70"), H((std::string("5A08") + pan + " 5711" + track2 + " 9F6B11" + track2 + " 562C" +
                                     track1 + " 9F0206000000000001")
                                        .c_str()));
    ASSERT_NE(t, nullptr);
    kernel_test::DebugCapture capture;
    // One line per object, name then value, children indented by a space and listed in name order.
    t->DumpTags();
    const std::string text = capture.text();
    EXPECT_EQ(kernel_test::writtenLines(text),
              (std::vector<std::string>{
                  "T: [70] = ",
                  " T: [56] = 42353431333333************313031315E****************************************************",
                  " T: [57] = 541333******1011D*****************", " T: [5A] = 541333******1011",
                  " T: [9F02] = 000000000001", " T: [9F6B] = 541333******1011D*****************"}));
    // None of these pieces may appear in clear anywhere in the captured text.
    for (const char* secret : {pan, "0089601011D2512201", "123456789", "313233343536373839", "544553542F43415244"}) {
        EXPECT_FALSE(kernel_test::showsInClear(text, secret)) << kernel_test::linesShowing(text, secret);
    }
}

// Creation from bytes reports faults as a child-by-child reading meets
// them: a nested child that fails before the outer bytes that would.
TEST_F(TagTest, CreationFaultsAreReportedInReadingOrder) {
    struct {
        const char* what;
        const char* bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"a malformed child, then malformed bytes", "71035A0512 9F",
         {"Failed to create tag from data 2", "Failed to create tag from data 1"}},
        {"good children, then malformed bytes", "71035A0112 9F", {"Failed to create tag from data 2"}},
        {"a malformed child only", "71035A0512", {"Failed to create tag from data 2", "Failed to create tag from data 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool pooled : {true, false}) {
            kernel_test::DebugCapture capture;
            // data 2 is written where bytes fail to read and data 1 where a child's creation
            // failed; in the first case reading stops at the failed child and never reaches the
            // trailing 9F. Pooled and unpooled creation report the same lines.
            EXPECT_EQ(Tag::Create(N("70"), H(c.bytes), pooled), nullptr);
            EXPECT_EQ(kernel_test::writtenLines(capture.text()), c.lines) << pooled;
        }
    }
}

}  // namespace
