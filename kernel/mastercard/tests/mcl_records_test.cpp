// Data records and the mag-stripe discretionary data.
#include <gtest/gtest.h>

#include <functional>

#include "mcl_harness.h"

using namespace mcl_test;

namespace {

// An EMV record built from a database holding only 9F02 and an empty 9F03 carries both, 9F03 with
// no value, but nothing absent such as 57 or 9F26. 9F39 is the one object the builder adds itself.
// Each build stores a new FF8105, so a pointer kept from an earlier build no longer matches the
// database's.
TEST(MclDataRecord, EmvRecordHoldsPresentObjectsOnlyAndReplacesTheOldOne) {
    KernelHarness h;
    // Starting with no FCI, configuration or terminal data only gives the builders a kernel and
    // database to work on; the harness is never run here.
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
    // The second build's FF8105 is another object than the one `first` still points to.
    h.mcl.createEmvDataRecord();
    EXPECT_NE(h.db(0xFF8105), first);
}

// The mag-stripe record sets 9F39 to 91 and copies the harness's exchange trace into DF0B as it
// stands when the record is built. The discretionary data then adds its own DF8115 and DF810C 02,
// takes DF812B from the database and leaves out DF812A, which was never set.
TEST(MclDataRecord, MagStripeRecordAndDiscretionaryData) {
    KernelHarness h;
    h.start(h.makeAct(nullptr, {}, {}));
    h.database.SetTag(Tag::Create(tagName(0x9F6B), hex("5413330089010011D4912201"), true));
    h.database.SetTag(Tag::Create(tagName(0xDF812B), hex("0123"), true));
    h.trace = {0x80, 0x2A, 'R', 'A'};
    h.mcl.createMsDataRecord();
    // Pushed after the build: DF0B still shows only the four earlier bytes, so it holds a copy,
    // not a live view.
    h.trace.push_back('D');
    Tag* record = h.db(0xFF8105);
    ASSERT_NE(record, nullptr);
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

// Each builder takes exactly the objects of its list that the database
// holds, the database's own objects, filed as the container files them.
TEST(MclDataRecord, EachBuilderTakesItsWholeList) {
    // The lists as the terminal's documentation gives them, in its order.
    const std::vector<std::uint32_t> emvRecord = {
        0x9F02, 0x9F03, 0x9F26, 0x5F24, 0x82,   0x50,   0x5A,   0x5F34, 0x9F12, 0x9F36, 0x9F07,
        0x9F09, 0x9F27, 0x9F34, 0x84,   0x9F1E, 0x9F10, 0x9F11, 0x9F24, 0x9F33, 0x9F1A, 0x9F35,
        0x95,   0x57,   0x9F53, 0x5F2A, 0x9A,   0x9F21, 0x9C,   0x9F37, 0x9F41, 0x9F1C, 0x9F16};
    const std::vector<std::uint32_t> msRecord = {0x50,   0x9F12, 0x84,   0x9F11, 0x9F24, 0x9F6D,
                                                 0x56,   0x9F6B, 0x9F41, 0x9F1C, 0x9F16};
    const std::vector<std::uint32_t> msDiscretionary = {0x9F5D, 0xDF812A, 0xDF812B, 0x9F6E, 0x5F2D};
    // Objects a record never carries, held beside them.
    const std::vector<std::uint32_t> others = {0x8C, 0x9F4B, 0x9F38, 0x9F6A, 0x9F61, 0xDF8114};
    auto join = [](std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        std::vector<std::uint32_t> listed;
        std::uint32_t made;                   // where the builder puts its object
        std::vector<std::uint32_t> itsOwn;    // objects the builder makes itself
        std::function<void(Mcl&)> build;
    } cases[] = {
        {"EMV data record", emvRecord, 0xFF8105, {0x9F39}, [](Mcl& m) { m.createEmvDataRecord(); }},
        {"mag-stripe data record", msRecord, 0xFF8105, {0x9F39, 0xDF0B}, [](Mcl& m) { m.createMsDataRecord(); }},
        {"mag-stripe discretionary data", msDiscretionary, 0xFF8106, {0xDF8115, 0xDF0B, 0xDF810C},
         [](Mcl& m) { m.createMsDiscretionaryData(); }},
    };
    // The union repeats names that two lists share, such as 50, 84 and 9F12; the fill loop below
    // sets each of them once.
    const std::vector<std::uint32_t> everything = join(join(join(emvRecord, msRecord), msDiscretionary), others);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.start(h.makeAct(nullptr, {}, {}));
        int i = 0;
        for (std::uint32_t name : everything) {
            // A name already held with a value keeps it, whether it is a repeat from the union or
            // an object the start put there. Every other name gets 01 and a running count, e.g. 01
            // 01, 01 02, so the values differ.
            if (h.db(name) == nullptr || h.db(name)->value.empty()) {
                h.database.SetTag(Tag::Create(tagName(name), Bytes{0x01, std::uint8_t(++i)}, true));
            }
        }
        c.build(h.mcl);
        Tag* made = h.db(c.made);
        ASSERT_NE(made, nullptr);
        // The expected names are put in the container's own filing order, so the lists above need
        // not be ordered; the builder's own objects are counted in too.
        EXPECT_EQ(childNames(made), containerOrder(join(c.listed, c.itsOwn)));
        // Pointer equality: each listed child is the database's object itself, not a copy.
        for (std::uint32_t name : c.listed) EXPECT_EQ(made->Find(tagName(name)), h.db(name)) << std::hex << name;
    }
}

}  // namespace
