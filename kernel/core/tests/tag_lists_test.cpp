#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "kernel_core/tag.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;
std::string N(const char* hex) {
    const Bytes b = Tag::StringToHex(std::string(hex));
    return std::string(b.begin(), b.end());
}
Bytes H(const char* hex) { return Tag::StringToHex(std::string(hex)); }

class TagLists : public testing::Test {
protected:
    void SetUp() override {
        TagInfoMap::InitializeKnownTags();
        TagInfoMap::SelectKernel(2);
    }
    void TearDown() override { Tag::clearPool(); }
};

TEST_F(TagLists, DolsAndNameLists) {
    auto dol = Tag::ParseDOL(H("9F0206 9F1A02"));
    ASSERT_EQ(dol.size(), 2u);
    EXPECT_EQ(dol.front()->GetName(), N("9F02"));
    EXPECT_EQ(dol.front()->value, Bytes(6, 0));
    EXPECT_EQ(dol.back()->value, Bytes(2, 0));
    EXPECT_TRUE(Tag::ParseDOL(H("9F02")).empty());
    auto withTemplate = Tag::ParseDOL(H("7003"));
    ASSERT_EQ(withTemplate.size(), 1u);
    EXPECT_TRUE(withTemplate.front()->IsEmptyList());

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
    EXPECT_EQ(Tag::ReadDOL(cut.data(), std::uint32_t(cut.size()), pos, name, len), 3);
    EXPECT_EQ(pos, 2);

    EXPECT_TRUE(Tag::TagIsInDOL(H("9F0206 9F1A02"), N("9F1A")));
    EXPECT_FALSE(Tag::TagIsInDOL(H("9F0206 9F1A02"), N("9F")));

    Tag* names = Tag::Create(N("DF8106"), H("9F025A9F"));
    EXPECT_EQ(Tag::UnpackTagNameList(names), (std::list<std::string>{N("9F02"), N("5A")}));
    Tag* packed = Tag::PackTagNameList(N("DF8106"), {N("9F02"), N("5A")});
    EXPECT_EQ(packed->value, H("9F025A"));

    Tag* list = Tag::Create(N("FF8104"));
    list->value = H("9F020100 5A0111");
    auto unpacked = Tag::UnpackTagList(list);
    ASSERT_EQ(unpacked.size(), 2u);
    EXPECT_EQ(unpacked.front()->GetName(), N("5A"));
    list->value = H("5A05");
    EXPECT_TRUE(Tag::UnpackTagList(list).empty());
    EXPECT_EQ(Tag::PackTagList(N("FF8104"), unpacked)->value, H("5A0111 9F020100"));
}

TEST_F(TagLists, ListHelpers) {
    std::list<Tag*> tags;
    Tag* a = Tag::Create(N("5A"), H("01"));
    Tag* b = Tag::Create(N("9F02"), H("02"));
    Tag* a2 = Tag::Create(N("5A"), H("03"));
    Tag::AddToList(tags, a);
    Tag::AddToList(tags, b);
    Tag::AddToList(tags, a2);
    EXPECT_EQ(tags, (std::list<Tag*>{a2, b})) << "replaced in place";
    EXPECT_TRUE(Tag::Exists(tags, N("9F02")));
    EXPECT_EQ(Tag::PopTagList(tags), a2);
    EXPECT_EQ(Tag::PopTagList(tags), b);
    EXPECT_EQ(Tag::PopTagList(tags), nullptr);
    std::list<std::string> names;
    Tag::AddToList(names, N("5A"));
    Tag::AddToList(names, N("5A"));
    EXPECT_EQ(names.size(), 1u);
    EXPECT_TRUE(Tag::Exists(names, N("5A")));
}

TEST_F(TagLists, WholeBufferReaders) {
    EXPECT_TRUE(Tag::IsTLVEncoded(H("6F009000")));
    EXPECT_FALSE(Tag::IsTLVEncoded(H("6F019000")));
    EXPECT_FALSE(Tag::IsTLVEncoded(H("9000")));
    EXPECT_TRUE(Tag::ExtractValue(H("5A051234")).empty());
    EXPECT_EQ(Tag::ExtractValue(H("5A021234FF")), H("1234"));
    Bytes out = H("AA");
    Bytes one = H("5A021234");
    EXPECT_TRUE(Tag::GetData(one.data(), 4, out));
    EXPECT_EQ(out, H("AA1234"));
    Bytes two = H("5A02123400");
    EXPECT_FALSE(Tag::GetData(two.data(), 5, out));
    std::list<Tag*> list;
    Bytes seq = H("5A0101 9F020102 70025A05");
    EXPECT_EQ(Tag::ReadTags(seq.data(), 7, list), 1);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(Tag::ReadTags(seq.data(), std::uint32_t(seq.size()), list), 1) << "unparsable template skipped";
    EXPECT_EQ(list.size(), 2u);
    Bytes bad = H("5A0501");
    EXPECT_EQ(Tag::ReadTags(bad.data(), 3, list), 0);
    EXPECT_TRUE(list.empty());
    Bytes tlv = H("70035A01110000");
    Tag* t = Tag::CreateFromTLV(tlv.data(), std::uint32_t(tlv.size()), false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Find(N("5A"))->value, H("11"));
    delete t;
    Bytes twoTlvs = H("5A01115A0111");
    EXPECT_EQ(Tag::CreateFromTLV(twoTlvs.data(), std::uint32_t(twoTlvs.size())), nullptr);
}

const char* kPpseFci =
    "6F 2E 84 0E 325041592E5359532E4444463031"
    "A5 1C BF0C 19"
    "61 13 4F 07 A0000000041010 87 01 01 9F2A 01 02 50 01 4D"
    "9F3E 01 22"
    "90 00";

TEST_F(TagLists, FciOfASelectAnswer) {
    Tag* fci = Tag::ReadFci(H(kPpseFci));
    ASSERT_EQ(fci->GetName(), N("BF35"));
    ASSERT_TRUE(fci->IsPresent(N("84")));
    Tag* a5 = fci->Find(N("A5"));
    ASSERT_NE(a5, nullptr);
    Tag* bf0c = a5->Find(N("BF0C"));
    ASSERT_NE(bf0c, nullptr);
    EXPECT_TRUE(bf0c->IsPresent(N("61")));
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
    for (auto& c : bad) {
        Tag* t = Tag::ReadFci(H(c.bytes));
        ASSERT_NE(t, nullptr) << c.what;
        EXPECT_TRUE(t->IsEmptyList()) << c.what;
    }
    Tag* skipped = Tag::ReadFci(H("6F 09 84 02 A000 73 03 5A 01 11 9000"));
    EXPECT_EQ(skipped->ListCount(), 1) << "other templates are skipped";
}

TEST_F(TagLists, DirectoryEntries) {
    Tag* e3 = nullptr;
    Tag* e4 = nullptr;
    auto entries = Tag::ReadDirectoryEntries(H(kPpseFci), e3, e4);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front()->Find(N("4F"))->value, H("A0000000041010"));
    ASSERT_NE(e3, nullptr);
    EXPECT_EQ(e3->value, H("22"));
    EXPECT_EQ(e4, nullptr);
    Tag* x = nullptr;
    Tag* y = nullptr;
    EXPECT_TRUE(Tag::ReadDirectoryEntries(H("6F 05 A5 03 BF0C 00 9000"), x, y).empty()) << "no 84";
    EXPECT_TRUE(Tag::ReadDirectoryEntries(H("70 00"), x, y).empty());
    EXPECT_TRUE(Tag::ReadDirectoryEntries(H("6F 0B 84 02 A000 A5 05 BF0C 03 6105"), x, y).empty());
}

TEST_F(TagLists, AuthorisationResponses) {
    const Bytes answer = H(
        "8A 02 3030"
        "91 0A 00112233445566778899"
        "71 10 9F18 04 00000001 86 07 8424000002AABB"
        "72 07 86 05 8424000000"
        "8A 02 3531");
    Tag* cl = Tag::ParseAuthorizationResponseContactless(answer.data(), int(answer.size()));
    EXPECT_EQ(cl->GetName(), N("FF6A"));
    EXPECT_EQ(cl->Find(N("8A"))->value, H("3531")) << "a later 8A replaces";
    EXPECT_TRUE(cl->IsPresent(N("91")));
    ASSERT_NE(cl->Find(N("71")), nullptr);
    EXPECT_EQ(cl->Find(N("71"))->ListCount(), 2);
    ASSERT_NE(cl->Find(N("72")), nullptr);
    EXPECT_EQ(cl->Find(N("72"))->order, 1);
    EXPECT_TRUE(cl->Find(N("72"))->IsEmptyList()) << "no 9F18 among several templates: commands dropped";

    Tag* ct = Tag::ParseAuthorizationResponseContact(answer.data(), int(answer.size()));
    EXPECT_EQ(ct->GetName(), N("FF70"));
    EXPECT_EQ(ct->Find(N("72"))->ListCount(), 1) << "contact keeps them";

    const Bytes foreign = H("71 0D 9F18 04 00000001 5A 01 11 8601 00");
    Tag* f = Tag::ParseAuthorizationResponseContactless(foreign.data(), int(foreign.size()));
    Tag* t71 = f->Find(N("71"));
    ASSERT_NE(t71, nullptr);
    EXPECT_EQ(t71->ListCount(), 1);
    EXPECT_TRUE(t71->IsPresent(N("9F18")));
    EXPECT_EQ(Tag::ParseAuthorizationResponseContact(nullptr, 0)->ListCount(), 0);
}

TEST_F(TagLists, TerminalCategory) {
    EXPECT_EQ(Tag::getTerminalCategory(nullptr), 0);
    EXPECT_EQ(Tag::getTerminalCategory(Tag::Create(N("DF8305"), H("0002 01 AA 0001 02 1234 FF"))), 0x1234);
    EXPECT_EQ(Tag::getTerminalCategory(Tag::Create(N("DF8305"), H("0001 02 1234"))), 0x1234);
    EXPECT_EQ(Tag::getTerminalCategory(Tag::Create(N("DF8305"), H("0001 02 12"))), 0) << "value cut short";
    EXPECT_EQ(Tag::getTerminalCategory(Tag::Create(N("DF8305"), H("0001 01 12 00"))), 0);
}

}  // namespace
