/*
 * Checks the Tag helpers that work on lists and whole buffers: data object lists, packed name
 * lists, std::list utilities, single-TLV readers, the select-answer FCI and directory readers,
 * both authorisation-response parsers and the terminal category lookup. Before each test the
 * fixture loads the known-tag dictionary and selects kernel 2. After each test it empties the tag
 * pool, since most tags here come from Tag::Create and are never deleted. The last test captures
 * debug output around single steps and keeps only lines that start with one of the core's labels,
 * so each message is tied to the step that writes it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "debug_capture.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_info.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;
// Turns hex text into the raw name bytes carried in a std::string, the form in which Tag names are
// passed and compared.
std::string N(const char* hex) {
    const Bytes b = Tag::StringToHex(std::string(hex));
    return std::string(b.begin(), b.end());
}
// The same bytes as a vector, the form that values take.
Bytes H(const char* hex) { return Tag::StringToHex(std::string(hex)); }

class TagLists : public testing::Test {
protected:
    // Every test starts with the dictionary loaded and kernel 2 selected, so known-name lookups
    // and format rules resolve alike in all of them.
    void SetUp() override {
        TagInfoMap::InitializeKnownTags();
        TagInfoMap::SelectKernel(2);
    }
    // Tags made by Create without a pooled flag go to the pool, as the pool-count rows below show,
    // so clearing here frees what a test leaves behind.
    void TearDown() override { Tag::clearPool(); }
};

TEST_F(TagLists, DolsAndNameLists) {
    // A DOL holds name and length pairs without values: 9F02 with 06 and 9F1A with 02 give two
    // tags whose values are zero-filled to those lengths.
    auto dol = Tag::ParseDOL(H("9F0206 9F1A02"));
    ASSERT_EQ(dol.size(), 2u);
    EXPECT_EQ(dol.front()->GetName(), N("9F02"));
    EXPECT_EQ(dol.front()->value, Bytes(6, 0));
    EXPECT_EQ(dol.back()->value, Bytes(2, 0));
    // A name without its length byte yields nothing, and a fault after a good entry discards that
    // entry too rather than returning part of the list.
    EXPECT_TRUE(Tag::ParseDOL(H("9F02")).empty());
    EXPECT_TRUE(Tag::ParseDOL(H("9F0206 9F1A")).empty()) << "a malformed entry after a good one";
    // 7003 names a constructed template with length 3; it comes back as one entry whose list of
    // children is empty.
    auto withTemplate = Tag::ParseDOL(H("7003"));
    ASSERT_EQ(withTemplate.size(), 1u);
    EXPECT_TRUE(withTemplate.front()->IsEmptyList());

    // In a DOL the length byte is taken as it stands, so 81 here is the length 0x81 and not the
    // start of a long-form length.
    Bytes d = H("9F0281");
    int pos = 0;
    std::string name;
    std::uint32_t len = 0;
    EXPECT_EQ(Tag::ReadDOL(d.data(), std::uint32_t(d.size()), pos, name, len), 0);
    EXPECT_EQ(name, N("9F02"));
    EXPECT_EQ(len, 0x81u);
    // A malformed entry after filler: the position is past the filler.
    const Bytes cut = H("00009F");
    pos = 0;
    // Return 3 marks a malformed entry: after the two 00 filler bytes only a lone 9F remains, and
    // pos is left at 2, where that entry began.
    EXPECT_EQ(Tag::ReadDOL(cut.data(), std::uint32_t(cut.size()), pos, name, len), 3);
    EXPECT_EQ(pos, 2);

    // Only whole names match: 9F starts both entries but is not itself one.
    EXPECT_TRUE(Tag::TagIsInDOL(H("9F0206 9F1A02"), N("9F1A")));
    EXPECT_FALSE(Tag::TagIsInDOL(H("9F0206 9F1A02"), N("9F")));

    // A packed name list holds names back to back with no lengths, so the name reader decides
    // where each ends: 9F025A9F gives 9F02 and 5A, and the dangling 9F at the end is dropped.
    Tag* names = Tag::Create(N("DF8106"), H("9F025A9F"));
    EXPECT_EQ(Tag::UnpackTagNameList(names), (std::list<std::string>{N("9F02"), N("5A")}));
    // Only a first byte whose five low bits are all set starts a longer
    // name: 4F and 8F end where they start.
    names->value = H("4F8F9F02DF8106");
    // DF8106 shows continuation: 81 has its top bit set, so one more byte follows it.
    EXPECT_EQ(Tag::UnpackTagNameList(names), (std::list<std::string>{N("4F"), N("8F"), N("9F02"), N("DF8106")}));
    // Names are packed in the order given, not sorted: 9F02 stays ahead of 5A.
    Tag* packed = Tag::PackTagNameList(N("DF8106"), {N("9F02"), N("5A")});
    EXPECT_EQ(packed->value, H("9F025A"));

    Tag* list = Tag::Create(N("FF8104"));
    // An FF8104 list holds whole TLVs; the unpacked tags come back with 5A first though 9F02 was
    // written first, and PackTagList writes them in that returned order.
    list->value = H("9F020100 5A0111");
    auto unpacked = Tag::UnpackTagList(list);
    ASSERT_EQ(unpacked.size(), 2u);
    EXPECT_EQ(unpacked.front()->GetName(), N("5A"));
    // 5A05 claims five value bytes and has none, so the unpack gives an empty list.
    list->value = H("5A05");
    EXPECT_TRUE(Tag::UnpackTagList(list).empty());
    EXPECT_EQ(Tag::PackTagList(N("FF8104"), unpacked)->value, H("5A0111 9F020100"));
}

TEST_F(TagLists, ListHelpers) {
    std::list<Tag*> tags;
    Tag* a = Tag::Create(N("5A"), H("01"));
    Tag* b = Tag::Create(N("9F02"), H("02"));
    Tag* a2 = Tag::Create(N("5A"), H("03"));
    // AddToList replaces a tag of the same name where it stands: a2 takes a's front place, so the
    // list is a2 then b rather than three tags.
    Tag::AddToList(tags, a);
    Tag::AddToList(tags, b);
    Tag::AddToList(tags, a2);
    EXPECT_EQ(tags, (std::list<Tag*>{a2, b})) << "replaced in place";
    EXPECT_TRUE(Tag::Exists(tags, N("9F02")));
    // Tags leave from the front; an empty list gives nullptr.
    EXPECT_EQ(Tag::PopTagList(tags), a2);
    EXPECT_EQ(Tag::PopTagList(tags), b);
    EXPECT_EQ(Tag::PopTagList(tags), nullptr);
    std::list<std::string> names;
    // The name overload keeps each name once, so a second 5A leaves one entry.
    Tag::AddToList(names, N("5A"));
    Tag::AddToList(names, N("5A"));
    EXPECT_EQ(names.size(), 1u);
    EXPECT_TRUE(Tag::Exists(names, N("5A")));
}

TEST_F(TagLists, WholeBufferReaders) {
    // Exactly one well-formed TLV followed by the two-byte status word passes; fail cases are a
    // length reaching into the status word, an extra byte after the object, or the status word
    // alone.
    EXPECT_TRUE(Tag::IsTLVEncoded(H("6F009000")));
    EXPECT_FALSE(Tag::IsTLVEncoded(H("6F019000")));
    EXPECT_FALSE(Tag::IsTLVEncoded(H("6F005A9000"))) << "a byte after the one TLV";
    EXPECT_FALSE(Tag::IsTLVEncoded(H("9000")));
    // The first TLV's value is returned, or nothing when its length of 5 runs past the four bytes
    // given; a byte after a complete object, like FF, does not matter.
    EXPECT_TRUE(Tag::ExtractValue(H("5A051234")).empty());
    EXPECT_EQ(Tag::ExtractValue(H("5A021234FF")), H("1234"));
    // FF is no filler here: it starts the two-byte name FF 00.
    EXPECT_EQ(Tag::ExtractValue(H("FF0002ABCD")), H("ABCD"));
    Bytes out = H("AA");
    Bytes one = H("5A021234");
    // GetData appends to out, so the AA already there stays in front of 1234.
    EXPECT_TRUE(Tag::GetData(one.data(), 4, out));
    EXPECT_EQ(out, H("AA1234"));
    Bytes two = H("5A02123400");
    // A byte after the one object makes GetData fail.
    EXPECT_FALSE(Tag::GetData(two.data(), 5, out));
    std::list<Tag*> list;
    Bytes seq = H("5A0101 9F020102 70025A05");
    // The count bounds the reading: over 7 bytes, 5A0101 and 9F020102 are read and the call
    // returns 1.
    EXPECT_EQ(Tag::ReadTags(seq.data(), 7, list), 1);
    EXPECT_EQ(list.size(), 2u);
    // Over the whole buffer, the template 70 holds 5A05, whose length runs out; the template is
    // skipped, the two tags remain and the result stays 1.
    EXPECT_EQ(Tag::ReadTags(seq.data(), std::uint32_t(seq.size()), list), 1) << "unparsable template skipped";
    EXPECT_EQ(list.size(), 2u);
    Bytes bad = H("5A0501");
    // A cut primitive at top level fails the call with 0, and the list that held two tags comes
    // back empty.
    EXPECT_EQ(Tag::ReadTags(bad.data(), 3, list), 0);
    EXPECT_TRUE(list.empty());
    Bytes tlv = H("70035A01110000");
    // With false the tag is unpooled and the test deletes it; the two 00 bytes after the template
    // are taken as trailing filler.
    Tag* t = Tag::CreateFromTLV(tlv.data(), std::uint32_t(tlv.size()), false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Find(N("5A"))->value, H("11"));
    delete t;
    Bytes twoTlvs = H("5A01115A0111");
    // Two objects where one is expected give nullptr, unlike trailing filler.
    EXPECT_EQ(Tag::CreateFromTLV(twoTlvs.data(), std::uint32_t(twoTlvs.size())), nullptr);
}

// A select answer: 6F holds 84 and A5, A5 holds BF0C with one 61 entry followed by 9F3E, and 9000
// ends the buffer. StringToHex skips the spaces, as every spaced hex string in these tests relies
// on.
const char* kPpseFci =
    "6F 2E 84 0E 325041592E5359532E4444463031"
    "A5 1C BF0C 19"
    "61 13 4F 07 A0000000041010 87 01 01 9F2A 01 02 50 01 4D"
    "9F3E 01 22"
    "90 00";

TEST_F(TagLists, FciOfASelectAnswer) {
    // The result is named BF35 and holds what 6F held, so 84 and A5 are found directly under it.
    Tag* fci = Tag::ReadFci(H(kPpseFci));
    ASSERT_EQ(fci->GetName(), N("BF35"));
    ASSERT_TRUE(fci->IsPresent(N("84")));
    Tag* a5 = fci->Find(N("A5"));
    ASSERT_NE(a5, nullptr);
    Tag* bf0c = a5->Find(N("BF0C"));
    ASSERT_NE(bf0c, nullptr);
    EXPECT_TRUE(bf0c->IsPresent(N("61")));
    // order numbers the objects of one level from 0 in reading order: 84 is 0 and A5 is 1.
    EXPECT_EQ(fci->Find(N("84"))->order, 0);
    EXPECT_EQ(a5->order, 1);

    struct Bad {
        const char* what;
        const char* bytes;
    } bad[] = {
        {"84 repeated in A5", "6F 0D 84 02 A000 A5 07 84 02 A000 5001 41 9000"},
        {"data after 6F", "6F 04 84 02 A000 5A01 11 9000"},
        {"not an FCI", "70 04 84 02 A000 9000"},
        {"only the status word", "9000"},
        {"template content cut", "6F 08 84 02 A000 A5 02 5005 9000"},
    };
    // Each malformed answer still yields a tag, never nullptr, but one with no children, so
    // callers test IsEmptyList instead of null.
    for (auto& c : bad) {
        Tag* t = Tag::ReadFci(H(c.bytes));
        ASSERT_NE(t, nullptr) << c.what;
        EXPECT_TRUE(t->IsEmptyList()) << c.what;
    }
    // Each level counts its own objects; a skipped template counts nothing.
    Tag* nested = Tag::ReadFci(H("6F 17 84 02 A000 A5 11 50 01 41 73 00 BF0C 06 61 00 9F3E 01 22 87 01 01 9000"));
    Tag* a5n = nested->Find(N("A5"));
    ASSERT_NE(a5n, nullptr);
    Tag* bf0cn = a5n->Find(N("BF0C"));
    ASSERT_NE(bf0cn, nullptr);
    EXPECT_EQ(a5n->Find(N("50"))->order, 0);
    EXPECT_EQ(bf0cn->order, 1);
    EXPECT_EQ(a5n->Find(N("87"))->order, 2);
    EXPECT_EQ(bf0cn->Find(N("61"))->order, 0);
    EXPECT_EQ(bf0cn->Find(N("9F3E"))->order, 1);
    // The 73 template under 6F is dropped, leaving only 84.
    Tag* skipped = Tag::ReadFci(H("6F 09 84 02 A000 73 03 5A 01 11 9000"));
    EXPECT_EQ(skipped->ListCount(), 1) << "other templates are skipped";
}

TEST_F(TagLists, DirectoryEntries) {
    Tag* e3 = nullptr;
    Tag* e4 = nullptr;
    // The 61 entries of BF0C are returned, and the 9F3E found beside them comes back through the
    // first reference; the second stays nullptr for this answer.
    auto entries = Tag::ReadDirectoryEntries(H(kPpseFci), e3, e4);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front()->Find(N("4F"))->value, H("A0000000041010"));
    ASSERT_NE(e3, nullptr);
    EXPECT_EQ(e3->value, H("22"));
    EXPECT_EQ(e4, nullptr);
    Tag* x = nullptr;
    Tag* y = nullptr;
    // Without 84 at 6F's level no entries are returned, however well formed A5 and BF0C are.
    EXPECT_TRUE(Tag::ReadDirectoryEntries(H("6F 05 A5 03 BF0C 00 9000"), x, y).empty()) << "no 84";
    // An entry the directory would give does not count without 84 beside A5.
    EXPECT_TRUE(Tag::ReadDirectoryEntries(H("6F 10 A5 0E BF0C 0B 61 09 4F 07 A0000000041010 9000"), x, y).empty())
        << "no 84, one entry";
    // Adding 8402A000 and raising 6F's length from 10 to 14 makes the same entry count.
    EXPECT_EQ(Tag::ReadDirectoryEntries(H("6F 14 8402A000 A5 0E BF0C 0B 61 09 4F 07 A0000000041010 9000"), x, y).size(),
              1u)
        << "the same with 84";
    // A top-level 70 instead of 6F yields nothing.
    EXPECT_TRUE(Tag::ReadDirectoryEntries(H("70 00"), x, y).empty());
    // The 61 claims five bytes but none are left, so nothing is returned at all.
    EXPECT_TRUE(Tag::ReadDirectoryEntries(H("6F 0B 84 02 A000 A5 05 BF0C 03 6105"), x, y).empty());
}

TEST_F(TagLists, AuthorisationResponses) {
    // 8A twice, 91, a 71 holding 9F18 and an 86 command, and a 72 holding one 86 but no 9F18.
    const Bytes answer = H(
        "8A 02 3030"
        "91 0A 00112233445566778899"
        "71 10 9F18 04 00000001 86 07 8424000002AABB"
        "72 07 86 05 8424000000"
        "8A 02 3531");
    // The contactless parser gathers everything under FF6A, and a later 8A replaces the earlier
    // one instead of being filed twice.
    Tag* cl = Tag::ParseAuthorizationResponseContactless(answer.data(), int(answer.size()));
    EXPECT_EQ(cl->GetName(), N("FF6A"));
    EXPECT_EQ(cl->Find(N("8A"))->value, H("3531")) << "a later 8A replaces";
    EXPECT_TRUE(cl->IsPresent(N("91")));
    ASSERT_NE(cl->Find(N("71")), nullptr);
    EXPECT_EQ(cl->Find(N("71"))->ListCount(), 2);
    ASSERT_NE(cl->Find(N("72")), nullptr);
    EXPECT_EQ(cl->Find(N("72"))->order, 1);
    // With more than one script template present, a template without 9F18 loses its commands,
    // while 71 keeps both of its children.
    EXPECT_TRUE(cl->Find(N("72"))->IsEmptyList()) << "no 9F18 among several templates: commands dropped";

    // The contact parser returns FF70 and keeps 72's command even without 9F18.
    Tag* ct = Tag::ParseAuthorizationResponseContact(answer.data(), int(answer.size()));
    EXPECT_EQ(ct->GetName(), N("FF70"));
    EXPECT_EQ(ct->Find(N("72"))->ListCount(), 1) << "contact keeps them";

    // Of 9F18, 5A and a one-byte 86 inside 71, only 9F18 is kept.
    const Bytes foreign = H("71 0D 9F18 04 00000001 5A 01 11 8601 00");
    Tag* f = Tag::ParseAuthorizationResponseContactless(foreign.data(), int(foreign.size()));
    Tag* t71 = f->Find(N("71"));
    ASSERT_NE(t71, nullptr);
    EXPECT_EQ(t71->ListCount(), 1);
    EXPECT_TRUE(t71->IsPresent(N("9F18")));
    const Bytes single = H("72 07 86 05 8424000000");
    Tag* one = Tag::ParseAuthorizationResponseContactless(single.data(), int(single.size()));
    ASSERT_NE(one->Find(N("72")), nullptr);
    EXPECT_EQ(one->Find(N("72"))->ListCount(), 1) << "a single template keeps its commands without 9F18";
    // A null buffer of length 0 gives a tag with no children rather than nullptr.
    EXPECT_EQ(Tag::ParseAuthorizationResponseContact(static_cast<const std::uint8_t*>(nullptr), 0)->ListCount(), 0);
}

TEST_F(TagLists, TerminalCategory) {
    // A null tag gives 0. The value is read as entries of a two-byte id, a one-byte length and
    // that many bytes; the two-byte value under id 0001 is returned, here 1234 after the 0002
    // entry is passed over.
    EXPECT_EQ(Tag::getTerminalCategory(nullptr), 0);
    EXPECT_EQ(Tag::getTerminalCategory(Tag::Create(N("DF8305"), H("0002 01 AA 0001 02 1234 FF"))), 0x1234);
    EXPECT_EQ(Tag::getTerminalCategory(Tag::Create(N("DF8305"), H("0001 02 1234"))), 0x1234);
    // A length of 2 with one byte left gives 0, and so does a one-byte value under 0001.
    EXPECT_EQ(Tag::getTerminalCategory(Tag::Create(N("DF8305"), H("0001 02 12"))), 0) << "value cut short";
    EXPECT_EQ(Tag::getTerminalCategory(Tag::Create(N("DF8305"), H("0001 01 12 00"))), 0);
}

// One data object as hexadecimal text: its name, its length, its value.
std::string tlv(const char* name, const std::string& value) {
    // The count is of value bytes after spaces are dropped, written as two hex digits: for
    // 4F05A000000003, 14 digits make 7 bytes, so tlv("61", …) gives 6107 followed by the value.
    const std::size_t n = Tag::StringToHex(value).size();
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string(name) + kDigits[n >> 4] + kDigits[n & 0x0F] + value;
}

// The core's own debug lines, each at the step that writes it: a row per
// step, with every line of the core's labels that the step writes, in order.
TEST_F(TagLists, TheCoresDebugLinesAtTheirSteps) {
    // 84 with two bytes; the FCIs below start with it so they get past the check for 84.
    const std::string fci84 = "8402A001";
    // Each helper adds the 9000 status word and discards the result, since only the lines written
    // matter.
    auto fci = [](const std::string& hex) {
        Tag::ReadFci(Tag::StringToHex(hex + "9000"));
    };
    auto fciTemplate = [&](const char* name, const std::string& content) {
        fci(tlv("6F", fci84 + tlv("A5", tlv(name, content))));
    };
    auto directory = [](const std::string& hex) {
        Tag* e = nullptr;
        Tag* f = nullptr;
        Tag::ReadDirectoryEntries(Tag::StringToHex(hex + "9000"), e, f);
    };
    // One 61 entry; withDirectory puts it in BF0C beside a one-byte 9F3E, under A5, after 84.
    const std::string entry = tlv("61", "4F05A000000003");
    const std::string withDirectory = fci84 + tlv("A5", tlv("BF0C", entry + "9F3E0101"));
    // A 71 of 12 content bytes with 9F18 and one 86, fed to both parsers; the contact line reports
    // those 12 bytes.
    const Bytes script = H("710C 9F180400000001 8603841E00");
    TagBase db;
    db.Clear();
    const std::uint8_t arc[] = {0x30, 0x30};
    // Each row pairs a step with the labelled lines it must write, in order; an empty list means
    // it writes none of them.
    struct Row {
        const char* what;
        std::function<void()> step;
        std::vector<std::string> lines;
    } rows[] = {
        {"FCI repeating a top-level object", [&] { fci(tlv("6F", fci84 + "8402A002")); }, {"FCI-2"}},
        {"FCI repeating an object in A5", [&] { fci(tlv("6F", fci84 + tlv("A5", "8402A002"))); }, {"FCI-3"}},
        {"FCI repeating an object in BF0C", [&] { fciTemplate("BF0C", "840101"); }, {"FCI-4"}},
        {"FCI repeating an object in BF61", [&] { fciTemplate("BF61", "840101"); }, {"FCI-4a"}},
        {"FCI repeating an object in BF62", [&] { fciTemplate("BF62", "840101"); }, {"FCI-4b"}},
        {"FCI with BF0C malformed", [&] { fciTemplate("BF0C", "9F02"); }, {"FCI-5"}},
        {"FCI with BF61 malformed", [&] { fciTemplate("BF61", "9F02"); }, {"FCI-5a"}},
        {"FCI with BF62 malformed", [&] { fciTemplate("BF62", "9F02"); }, {"FCI-5b"}},
        {"FCI with A5 malformed", [&] { fci(tlv("6F", fci84 + tlv("A5", "9F02"))); }, {"FCI-6"}},
        {"FCI accepted", [&] { fci(tlv("6F", fci84 + "A500")); }, {"FCI-7"}},
        {"directory without 6F", [&] { directory("700100"); }, {"DBG-1"}},
        {"directory whose 6F does not read", [&] { directory("6F019F"); }, {"DBG-2", "DBG-3", "DBG-17"}},
        {"directory without BF0C", [&] { directory(tlv("6F", fci84 + tlv("A5", "500141"))); },
         {"DBG-2", "DBG-7", "DBG-9", "DBG-10"}},
        {"directory with an entry and 9F3E", [&] { directory(tlv("6F", withDirectory)); },
         {"DBG-2", "DBG-7", "DBG-9", "DBG-11", "DBG-12", "DBG-14", "DBG-13", "DBG-16", "DBG-17"}},
        {"directory cut after an entry",
         [&] { directory(tlv("6F", fci84 + tlv("A5", tlv("BF0C", entry + "9F3E")))); },
         {"DBG-2", "DBG-7", "DBG-9", "DBG-11", "DBG-12", "DBG-14", "DBG-15", "DBG-16", "DBG-17"}},
        {"contactless authorisation response",
         [&] { Tag::ParseAuthorizationResponseContactless(script.data(), int(script.size())); }, {"PARSE RES = 1"}},
        {"contact authorisation response",
         [&] { Tag::ParseAuthorizationResponseContact(script.data(), int(script.size())); },
         {"PARSE RES = 1, byte count = 12"}},
        {"8A set from a vector", [&] { db.Set(185, Bytes{0x30, 0x30}); }, {"NEW VALUE", "T: [8A] = 3030"}},
        {"8A set from bytes", [&] { db.Set(185, arc, 2); }, {}},
        {"the store's listing",
         [&] {
             // The listing shows indexed entries under Known Tags and names without a dictionary
             // row under Unknown Tags.
             db.Set(185, arc, 2);
             db.SetTag(Tag::Create(N("DF7F"), H("01")));
             db.Dump();
         },
         {"Known Tags:", "tag id = 185", "T: [8A] = 3030", "Unknown Tags:", "T: [DF7F] = 01"}},
        {"a template whose content is cut", [] { Tag::Create(N("70"), H("5A05")); },
         {"Failed to create tag from data 2"}},
        {"a template whose nested template is cut", [] { Tag::Create(N("70"), H("77035A0512")); },
         {"Failed to create tag from data 2", "Failed to create tag from data 1"}},
        {"neither of two lengths", [] { Tag::Create(N("9F7D"), Bytes(9, 0))->FormatIsValid(); }, {"FDBG-1"}},
        {"shorter than allowed", [] { Tag::Create(N("9F02"), Bytes(2, 0))->FormatIsValid(); }, {"FDBG-2 2, 6, 0"}},
        {"longer than allowed", [] { Tag::Create(N("9F02"), Bytes(7, 0))->FormatIsValid(); }, {"FDBG-2 7, 6, 1"}},
        {"emptying the pool",
         [] {
             // Each of the three counts is 3: the two tags plus the store's container that the
             // loop's db.Clear put in the pool.
             Tag::Create(N("9F02"));
             Tag::Create(N("5A"));
             Tag::clearPool();
         },
         // The store's container and the two tags.
         {"Clear tag pool. cnt = 3, 3, 3", "Clear tag pool end. cnt = 0 0"}},
        {"emptying an empty pool",
         [] {
             // The container from the loop's db.Clear makes the first clear count 1; the second
             // finds the pool empty and counts 0.
             Tag::clearPool();
             Tag::clearPool();
         },
         {"Clear tag pool. cnt = 1, 1, 1", "Clear tag pool end. cnt = 0 0", "Clear tag pool. cnt = 0, 0, 0",
          "Clear tag pool end. cnt = 0 0"}},
        // The end line counts the live tags apart from the pooled ones.
        {"emptying an empty pool beside a live unpooled tag",
         [] {
             Tag::clearPool();
             // An unpooled tag shows as the middle count of the start line and the first count of
             // the end line, and the test must delete it.
             Tag* kept = Tag::Create(N("9F02"), false);
             Tag::clearPool();
             delete kept;
         },
         {"Clear tag pool. cnt = 1, 1, 1", "Clear tag pool end. cnt = 0 0", "Clear tag pool. cnt = 0, 1, 0",
          "Clear tag pool end. cnt = 1 0"}},
        {"a name of four bytes", [] { Tag::Create(N("9F818203")); }, {"ERROR: invalid name length 4"}},
        {"an index without a row", [] { TagInfoMap::GetTagInfo(193); },
         {"ERROR: known_tags_info_table[193] tag not initialized"}},
        {"an index past the table", [] { TagInfoMap::GetTagInfo(371); }, {}},
        {"a negative index", [] { TagInfoMap::GetTagInfo(-1); }, {}},
        {"no POI information", [] { Tag::getTerminalCategory(nullptr); }, {"POI Information is not found"}},
        {"a kernel selected", [] { TagInfoMap::SelectKernel(0xFC); }, {"Set kernel to FC"}},
    };
    // Only lines starting with one of these prefixes are compared, so other output from the core
    // cannot change a row's result.
    const std::vector<std::string> labels = {"FCI-",  "DBG-",    "PARSE RES",   "NEW VALUE",      "T: [",
                                             "Failed to create tag", "FDBG-", "Clear tag pool", "ERROR: ",
                                             "POI Information", "Set kernel to", "Known Tags:", "tag id = ",
                                             "Unknown Tags:"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Kernel 2, an empty pool and an empty store before every row, so counts and the kernel
        // set by the last row don't carry over.
        TagInfoMap::SelectKernel(2);
        Tag::clearPool();
        db.Clear();
        std::string text;
        {
            // The capture spans only the step, so the loop's own clearing above writes nothing
            // into text.
            kernel_test::DebugCapture capture;
            row.step();
            text = capture.text();
        }
        std::vector<std::string> written;
        for (const std::string& line : kernel_test::writtenLines(text)) {
            for (const std::string& label : labels) {
                // A line is kept once, on the first prefix it starts with.
                if (line.compare(0, label.size(), label) == 0) {
                    written.push_back(line);
                    break;
                }
            }
        }
        EXPECT_EQ(written, row.lines);
    }
}

}  // namespace
