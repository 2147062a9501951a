// Contactless configuration assembly from the older layouts.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <kernel_core/tag.h>

#include "debug_capture.h"
#include "kernel_entry/entry_api.h"
#include "records.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the bytes for each test input and expected tree from hex text.
Bytes hex(const std::string& text) { return Tag::StringToHex(text); }

// Joins its parts in the order given, building records and layouts from pieces.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One data object with its length worked out.
Bytes tlv(const std::string& name, const Bytes& value) {
    // The length is written in one byte up to 0x7F, as 0x81 and one byte up to 0xFF, and above
    // that as 0x82 and two big-endian bytes. A 300-byte value, for example, gets 82 01 2C.
    Bytes out = hex(name);
    if (value.size() > 0xFF) {
        out.insert(out.end(), {0x82, std::uint8_t(value.size() >> 8), std::uint8_t(value.size())});
    } else {
        if (value.size() > 0x7F) out.push_back(0x81);
        out.push_back(std::uint8_t(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The two AIDs that the default processing block and supported list are built around.
const Bytes kMastercard = hex("A0000000041010");
const Bytes kVisa = hex("A0000000031010");

// Processing configurations: 11 bytes, then 571 per configuration, the AID
// in bytes 6 to 21 and its length in byte 22.
Bytes processingBlock(const std::vector<Bytes>& aids) {
    // Two AIDs give 11 + 2 × 571 = 1153 bytes. Configuration numbers in the combinations count
    // from 1, so 1 points at the first configuration.
    Bytes block(11 + 571 * aids.size(), 0);
    for (std::size_t i = 0; i < aids.size(); ++i) {
        std::uint8_t* aidConfig = block.data() + 11 + 571 * i;
        std::copy(aids[i].begin(), aids[i].end(), aidConfig + 6);
        aidConfig[22] = std::uint8_t(aids[i].size());
    }
    return block;
}

Bytes supportedList(const std::vector<std::pair<std::uint8_t, Bytes>>& entries) {
    // Same layout as the contact test's list: a count byte, then 18-byte entries of kernel id, AID
    // padded to 16 bytes and AID length.
    Bytes list{std::uint8_t(entries.size())};
    for (auto& e : entries) {
        Bytes entry(18, 0);
        entry[0] = e.first;
        std::copy(e.second.begin(), e.second.end(), entry.begin() + 1);
        entry[17] = std::uint8_t(e.second.size());
        list.insert(list.end(), entry.begin(), entry.end());
    }
    return list;
}

// One configuration record given to the layout builders. Its three-byte key is matched against the
// combination triples.
struct Record {
    Bytes key;  // kernel id, configuration number, transaction type code
    Bytes objects;
};

Bytes objectLayout(const std::vector<Record>& records) {
    // The object layout is the 0xA0 marker, a 21-byte header, then one E1 per record holding DF0E
    // with the key and, only when there are objects, DF0F with them.
    Bytes b(21, 0);
    b[0] = 0xA0;
    for (const Record& r : records) {
        Bytes body = tlv("DF0E", r.key);
        if (!r.objects.empty()) body = cat({body, tlv("DF0F", r.objects)});
        b = cat({b, tlv("E1", body)});
    }
    return b;
}

// `slots` records of `size` bytes, the first ones filled; `count` in byte 0.
Bytes recordLayout(std::size_t size, std::size_t slots, std::uint8_t count, const std::vector<Record>& records) {
    // Each slot holds the key in bytes 0 to 2, the objects' length big-endian in bytes 3 and 4,
    // and the objects from byte 5. The count at byte 0 is set separately, so it may claim more
    // records than the slots hold.
    Bytes b(1 + size * slots, 0);
    b[0] = count;
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::uint8_t* r = b.data() + 1 + size * i;
        std::copy(records[i].key.begin(), records[i].key.end(), r);
        r[3] = std::uint8_t(records[i].objects.size() >> 8);
        r[4] = std::uint8_t(records[i].objects.size());
        std::copy(records[i].objects.begin(), records[i].objects.end(), r + 5);
    }
    return b;
}

struct Inputs {
    // Defaults shared by most tests; each test changes only the member it is about.
    Bytes processing = processingBlock({kMastercard, kVisa});
    Bytes supported = supportedList({{2, kMastercard}, {3, kVisa}});
    // Mastercard purchase, Visa code 11 (9C CC), Mastercard code 16 (9C 10,
    // no record), a configuration number past the block, Mastercard's AID
    // under the Visa kernel (not supported).
    Bytes combinations = hex("05 020100 03020B 020110 020300 030100");
    // Empty by default, so no dynamic reader limit buffer is given.
    Bytes drl;
};

// Hands every input to CreateConfiguration with its length; the caller deletes the tree it
// returns.
Tag* build(const Inputs& in, const Bytes& buffer, int kernelType) {
    return CreateConfiguration(in.processing.data(), in.processing.size(), buffer.data(), int(buffer.size()),
                               in.supported.data(), in.supported.size(), in.combinations.data(),
                               in.combinations.size(), in.drl.data(), int(in.drl.size()), kernelType);
}

// Both trees in one canonical encoding, so a difference shows as bytes.
std::string canonical(const Bytes& tlvBytes) {
    // Reading the bytes and writing them again makes equal trees give equal text whatever their
    // length encoding. A buffer that does not read gives a text no hex output can match.
    Tag* t = Tag::CreateFromTLV(tlvBytes.data(), std::uint32_t(tlvBytes.size()), false);
    const std::string text = t == nullptr ? "unreadable" : Tag::HexToString(t->GetTLV());
    delete t;
    return text;
}

std::string canonical(Tag* tree) { return tree == nullptr ? "null" : Tag::HexToString(tree->GetTLV()); }

// Builds one expected FF0F: 9C type, 9F06 AID, 9F36 first five AID bytes, 9F2A kernel, then FF0C
// only when objects are given.
Bytes record(const std::string& type, const Bytes& aid, const std::string& kernel, const Bytes& ff0c) {
    Bytes body = cat({tlv("9C", hex(type)), tlv("9F06", aid), tlv("9F36", Bytes(aid.begin(), aid.begin() + 5)),
                      tlv("9F2A", hex(kernel))});
    if (!ff0c.empty()) body = cat({body, ff0c});
    return tlv("FF0F", body);
}

// The records every layout must give with the records below.
Bytes expectedTree(const Bytes& mastercardObjects, const Bytes& visaObjects) {
    // These are the three records the default combinations yield. Code 0B becomes CC and code 10
    // keeps 10, while the configuration past the block and kMastercard under kernel 3 give
    // nothing.
    return tlv("FF0D", tlv("FF0E", cat({record("00", kMastercard, "02", mastercardObjects),
                                        record("CC", kVisa, "03", visaObjects), record("10", kMastercard, "02", {})})));
}

// The first key names transaction type 05, which no default combination asks for, so its objects
// must appear nowhere.
const std::vector<Record> kRecords = {
    {hex("020105"), hex("9F1A020001")},  // another transaction type
    {hex("020100"), hex("9F1A020643 DF1B02ABCD")},
    {hex("03020B"), hex("9F1A020978")},
};

TEST(ContactlessConfigurationAssembly, EachLayoutBuildsTheSameTree) {
    const Bytes expected =
        expectedTree(tlv("FF0C", hex("9F1A020643 DF1B02ABCD")), tlv("FF0C", hex("9F1A020978")));
    // A record without DF0F naming the purchase is passed over.
    std::vector<Record> withEmpty = {{hex("020100"), {}}};
    withEmpty.insert(withEmpty.end(), kRecords.begin(), kRecords.end());
    struct Case {
        const char* name;
        Bytes buffer;
    };
    // Each case must produce the same expected tree, so any difference shows in the layout
    // reading, not in the records.
    const Case cases[] = {
        {"data objects", objectLayout(withEmpty)},
        // 37,944 is a multiple of 408 as well: 558 goes first.
        {"558-byte records", recordLayout(558, 68, 3, kRecords)},
        {"408-byte records", recordLayout(408, 2, 3, {kRecords[1], kRecords[2]})},
    };
    Inputs in;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tag* tree = build(in, c.buffer, 0);
        EXPECT_EQ(canonical(tree), canonical(expected));
        delete tree;
    }
    // Confirms the 558-byte case has the size its comment relies on: 1 + 558 × 68.
    ASSERT_EQ(cases[1].buffer.size(), 37945u);
}

// Bad buffers and records leave kernel objects out; caller lists whose counts
// run past their ends are refused whole. None reads past a buffer.
TEST(ContactlessConfigurationAssembly, MalformedInputContributesNothing) {
    // The key matches the default purchase combination, so this record is the one the broken
    // length hits.
    Record longValue{hex("020100"), hex("9F1A020643")};
    Bytes tooLong = recordLayout(408, 1, 1, {longValue});
    // The record's length sits at buffer bytes 4 and 5. 0x0195 is 405, more than the 403 bytes
    // left after the record's 5-byte head.
    tooLong[4] = 0x01;  // 0x0195 bytes: past the 408-byte record
    tooLong[5] = 0x95;
    Bytes header = objectLayout({});
    // The E1 claims 5 bytes but only 3 follow, so nothing in the buffer reads.
    Bytes brokenObjects = cat({objectLayout({}), hex("E105 DF0E03")});
    const Bytes noObjects = expectedTree({}, {});
    const Bytes emptyMastercard = expectedTree(tlv("FF0C", {}), {});
    struct Case {
        const char* name;
        Bytes buffer;
        Bytes expected;
    };
    // A record that does not read leaves its combination's FF0C empty. A missing or unreadable
    // buffer leaves the records without FF0C. A count of 0x9F over one slot still gives the first
    // record.
    const Case cases[] = {
        {"value length past its record", tooLong, emptyMastercard},
        {"values that do not parse", recordLayout(408, 1, 1, {{hex("020100"), hex("9F1A0506")}}), emptyMastercard},
        {"count past the buffer", recordLayout(408, 1, 0x9F, {kRecords[1]}),
         expectedTree(tlv("FF0C", hex("9F1A020643 DF1B02ABCD")), {})},
        {"header only", header, noObjects},
        {"data objects that do not read", brokenObjects, noObjects},
        {"no layout", Bytes(100, 0x01), noObjects},
        {"empty", {}, noObjects},
    };
    Inputs in;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tag* tree = build(in, c.buffer, 0);
        EXPECT_EQ(canonical(tree), canonical(c.expected));
        delete tree;
    }

    const Bytes buffer = objectLayout(kRecords);
    Inputs shortSupported;
    // A list of 20 bytes has the count byte and one full 18-byte entry, but its count claims two
    // entries, so the whole build is refused.
    shortSupported.supported.resize(20);  // says 2 entries, holds 1
    EXPECT_EQ(build(shortSupported, buffer, 0), nullptr);
    Inputs shortCombinations;
    // Dropping the last byte cuts the final triple short, which refuses the whole build even
    // though four triples are whole.
    shortCombinations.combinations.pop_back();
    EXPECT_EQ(build(shortCombinations, buffer, 0), nullptr);

    // An empty supported list supports nothing; bad AIDs and configuration
    // numbers give no record.
    Inputs none;
    // With nothing supported the tree still comes back, holding an empty FF0E.
    none.supported.clear();
    Tag* tree = build(none, buffer, 0);
    EXPECT_EQ(canonical(tree), canonical(tlv("FF0D", tlv("FF0E", {}))));
    delete tree;
    Inputs badAids;
    // The first configuration's AID length is forced to 17 and the second AID has 4 bytes.
    // Together with kernel 0, which the list does not support, none of the three triples gives a
    // record.
    badAids.processing = processingBlock({hex("A000000004"), hex("A0000000")});
    badAids.processing[11 + 22] = 17;
    badAids.supported = supportedList({{2, hex("A000000004")}});
    badAids.combinations = hex("03 020100 000100 020200");
    tree = build(badAids, buffer, 0);
    EXPECT_EQ(canonical(tree), canonical(tlv("FF0D", tlv("FF0E", {}))));
    delete tree;

    // A dynamic reader limit buffer of 22 bytes holds no set: an empty FF37;
    // one of 21 bytes gives none.
    for (std::size_t size : {22u, 21u}) {
        SCOPED_TRACE(size);
        Inputs limits;
        limits.drl = Bytes(size, 0x00);
        // No main buffer is given, yet a tree is still built.
        tree = build(limits, {}, 0);
        ASSERT_NE(tree, nullptr);
        Tag* sets = tree->Find(entry::tags::kFF37);
        EXPECT_EQ(sets != nullptr, size == 22);
        if (sets != nullptr) {
            EXPECT_TRUE(sets->children.empty());
        }
        delete tree;
    }
}

TEST(ContactlessConfigurationAssembly, TransactionTypeCodes) {
    // The expected 9C value for codes 0 to 16 and then 0xFF, in that order. Codes 10 and 11 both
    // give CC.
    const char* const codes[] = {"00", "01", "09", "20", "12", "11", "21", "31", "50",
                                 "60", "CC", "CC", "78", "79", "90", "17", "10", "FF"};
    Inputs in;
    // Eighteen triples, each of kernel 2, configuration 1 and one code, so every record comes from
    // the first processing configuration.
    in.combinations = {18};
    for (std::uint8_t code = 0; code < 17; ++code) in.combinations.insert(in.combinations.end(), {2, 1, code});
    in.combinations.insert(in.combinations.end(), {2, 1, 0xFF});
    Tag* tree = build(in, {}, 0);
    ASSERT_NE(tree, nullptr);
    auto range = tree->Find(entry::tags::kFF0E)->children.equal_range(entry::tags::kFF0F);
    std::size_t i = 0;
    for (auto it = range.first; it != range.second; ++it, ++i) {
        // Stops before codes[i] is read if more records come out than the table has entries.
        ASSERT_LT(i, std::size(codes));
        EXPECT_EQ(Tag::HexToString(it->second->Find(entry::tags::k9C)->value), codes[i]) << "code " << i;
    }
    EXPECT_EQ(i, std::size(codes));
    delete tree;
}

Tag* objects(const char* hexObjects) {
    const Bytes b = hex(hexObjects);
    // Wraps the objects as children of a tag named " ", which is the form ParseTags and
    // SetDefaultTags take.
    return Tag::Create(" ", b, false);
}

TEST(ContactlessConfigurationAssembly, MastercardConversion) {
    // Among the expected renamings, DF03 becomes DF811F and the non-zero DF1C and DF1D keep their
    // values under DF811C and DF811D. DF20 becomes DF8120, and DF41 and DF5B leave no object under
    // their old names.
    Tag* old = objects("DF0301AA DF1C0100 DF1C0105 DF1D0107 DF1D0100 DF410101 DF5B0102 9F1A020643 DF2006000000010000"
                       " FF8102 03 9F0100");
    // Builds a new FF0C and leaves old as it was; old is still used below and deleted separately.
    Tag* converted = ParseTags(entry::tags::kFF0C, old, 1);
    EXPECT_EQ(canonical(converted),
              canonical(tlv("FF0C", hex("DF811F01AA DF811C0105 DF811D0107 9F1A020643 DF812006000000010000"
                                        " FF8102 03 9F0100"))));
    delete converted;
    SetDefaultTags(old, 1);
    // All ten input objects are still there after defaults with type 1, showing the conversion did
    // not empty old.
    EXPECT_EQ(old->children.size(), 10u) << "Mastercard has no defaults";
    delete old;

    old = objects("9F1A020643 DF1F01AA");
    EXPECT_EQ(ParsePayPassTags(entry::tags::kFF0C, old), nullptr) << "an object with no current name";
    // For type 7 the very same pointer comes back, so only old is deleted here.
    EXPECT_EQ(ParseTags(entry::tags::kFF0C, old, 7), old) << "other types leave the objects as they are";
    delete old;
}

// An object already under its current name stays ahead of an older one
// renamed to it (and of a default added under the older name); an object
// left over under an older or dropped name refuses the configuration.
TEST(ContactlessConfigurationAssembly, ConversionKeepsCurrentNamesAndRefusesLeftovers) {
    struct Case {
        const char* what;
        int type;
        const char* objects;
        const char* converted;  // null: refused
    } cases[] = {
        {"Visa DF811B beside DF1B", 2, "DF811B01BB DF1B01AA", "DF811B01BB"},
        {"Visa DF8123 beside DF23", 2, "DF8123020001 DF230400000002", "DF8123020001"},
        {"Visa DF40 beside DF31", 2, "DF4001CC DF3101AB", "DF4001CC"},
        {"Mastercard DF8104 beside DF04", 1, "DF81040111 DF040122", "DF81040111"},
        {"contact DF8120 beside DF20", 3, "DF812001AA DF2001BB", "DF812001AA"},
        {"two DF23", 2, "DF230101 DF230102", nullptr},
        {"two DF41", 1, "DF410101 DF410102 9F1A020643", nullptr},
        {"three DF1C", 1, "DF1C0100 DF1C0105 DF1C0107", nullptr},
        {"two DF1C, the second non-zero", 1, "DF1C0100 DF1C0105", "DF811C0105"},
    };
    // Each case converts one object set with its type and expects either the listed FF0C or a
    // refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tag* old = objects(c.objects);
        Tag* converted = ParseTags(entry::tags::kFF0C, old, c.type);
        EXPECT_EQ(canonical(converted), c.converted != nullptr ? canonical(tlv("FF0C", hex(c.converted))) : "null");
        // converted may be null for refused cases, and deleting null does nothing.
        delete converted;
        delete old;
    }

    // A Visa configuration written in the current names keeps its own values
    // through the defaults and the conversion.
    Tag* old = objects("DF811B021234 DF812D03000100");
    SetDefaultTags(old, 2);
    Tag* converted = ParseTags(entry::tags::kFF0C, old, 2);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(Tag::HexToString(converted->Find(entry::tagName({0xDF, 0x81, 0x1B}))->value), "1234");
    EXPECT_EQ(Tag::HexToString(converted->Find(entry::tagName({0xDF, 0x81, 0x2D}))->value), "000100");
    EXPECT_EQ(Tag::HexToString(converted->Find(entry::tagName({0x9F, 0x1A}))->value), "0000");
    delete converted;
    delete old;
}

// Defaults fill only objects a record lacks. DF811B gets F000 only where DF1B was absent, and 9F1A
// gets 0000 only where no 9F1A was given. Old names are renamed, so DF31 becomes DF40. Each E2 set
// becomes an FF36 under FF37, with DF23 renamed to DF8123.
TEST(ContactlessConfigurationAssembly, VisaDefaultsAndConversion) {
    Inputs in;
    in.combinations = hex("02 020100 03020B");
    in.supported = supportedList({{2, kMastercard}, {3, kVisa}});
    // Two dynamic reader limit sets from byte 22.
    in.drl = cat({Bytes(22, 0), tlv("E2", hex("9F5A0501 08400840 DF2306000000010000")), tlv("E2", hex("9F5A0102"))});
    const Bytes buffer = objectLayout({{hex("020100"), hex("DF1B021234 DF3101AB DF410101")},
                                       {hex("03020B"), hex("9F1A020978 DF30017F 9F0902 0002")}});
    Tag* tree = build(in, buffer, 2);
    const Bytes defaults = hex("DF812D0300000A 9F33030000 40 9F4005 6000000000 DF320101");
    const Bytes expected = tlv(
        "FF0D",
        cat({tlv("FF0E", cat({record("00", kMastercard, "02",
                                     tlv("FF0C", cat({hex("9F1A020000 DF811B021234 9F09020001 DF300170 DF4001AB"),
                                                      defaults}))),
                              record("CC", kVisa, "03",
                                     tlv("FF0C", cat({hex("9F1A020978 DF811B02F000 9F09020002 DF30017F"),
                                                      defaults})))})),
             tlv("FF37", cat({tlv("FF36", hex("9F5A0501 08400840 DF812306000000010000")), tlv("FF36", hex("9F5A0102"))}))}));
    EXPECT_EQ(canonical(tree), canonical(expected));
    delete tree;

    // An object without a current name refuses the configuration; nothing
    // is installed.
    const Bytes refused = objectLayout({{hex("020100"), hex("DF1F01AA")}});
    EXPECT_EQ(build(in, refused, 2), nullptr);
    const Bytes& p = in.processing;
    const Bytes& s = in.supported;
    const Bytes& c = in.combinations;
    // The refused buffer makes assembly return 0 and leaves conf_contactless null.
    EXPECT_EQ(AssembleTestConfigurationContactless(p.data(), p.data() + p.size(), refused.data(),
                                                   refused.data() + refused.size(), s.data(), s.data() + s.size(),
                                                   c.data(), c.data() + c.size(), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, 2),
              0);
    EXPECT_EQ(conf_contactless, nullptr);

    const Bytes extra = hex("DF0102ABCD"), broken = hex("DF0105AB");
    // A good buffer with a readable extra and one that does not read installs a configuration
    // holding DF01, FF37 and the two records.
    ASSERT_EQ(AssembleTestConfigurationContactless(p.data(), p.data() + p.size(), buffer.data(),
                                                   buffer.data() + buffer.size(), s.data(), s.data() + s.size(),
                                                   c.data(), c.data() + c.size(), in.drl.data(),
                                                   in.drl.data() + in.drl.size(), extra.data(),
                                                   extra.data() + extra.size(), broken.data(),
                                                   broken.data() + broken.size(), 2),
              1);
    ASSERT_NE(conf_contactless, nullptr);
    EXPECT_NE(conf_contactless->Find(entry::tagName({0xDF, 0x01})), nullptr);
    EXPECT_NE(conf_contactless->Find(entry::tags::kFF37), nullptr);
    EXPECT_EQ(conf_contactless->Find(entry::tags::kFF0E)->children.size(), 2u);
    // Releases the installed configuration so no later test starts with one in place.
    release_configuration();
}

// The assembly's own lines: the number of combinations, an unknown
// transaction type before its record, the tree once built; an object left
// without a current name before the refused tag. The contact assembly
// writes no tree.
TEST(ContactlessConfigurationAssembly, DebugLinesFollowTheSteps) {
    Inputs in;
    // Gathers what the default build writes, checked as labels in order. Code 16 is reported as
    // unknown before its record, and that record is still built.
    std::string written = kernel_test::writtenWhile([&in] { delete build(in, objectLayout(kRecords), 0); });
    EXPECT_EQ(kernel_test::labelsOutOfOrder(written, {"Number of combinations = 5", "Unknown transaction type 16",
                                                      "T: [FF0D] = "}),
              "");

    Tag* old = objects("9F1A020643 DF1F01AA");
    // A refused conversion must report the unknown tag before it writes the FF0C tree.
    written = kernel_test::writtenWhile([old] { EXPECT_EQ(ParseTags(entry::tags::kFF0C, old, 1), nullptr); });
    delete old;
    EXPECT_EQ(kernel_test::labelsOutOfOrder(written, {"Unknown tag in configuration", "T: [FF0C] = "}), "");

    Bytes contact(21, 0x00);
    contact[0] = 0xAA;
    const Bytes application = hex("E109 4F07A0000000041010");
    contact.insert(contact.end(), application.begin(), application.end());
    written = kernel_test::writtenWhile([&contact] {
        Tag* tree = CreateConfigurationContact(contact.data(), int(contact.size()), 3);
        ASSERT_NE(tree, nullptr);
        EXPECT_NE(tree->Find(entry::tags::kFF0E)->Find(entry::tags::kFF0F), nullptr);
        delete tree;
    });
    // The contact assembly of one readable application writes no debug line at all.
    EXPECT_EQ(kernel_test::debugLines(written), std::vector<std::string>{});
}

}  // namespace
