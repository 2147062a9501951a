// Contact selection's readers of card answers: what an FCI or a directory
// record must hold to be taken, and what makes one refused.
#include <gtest/gtest.h>

#include <kernel_core/tag.h>

#include "debug_capture.h"
#include "process_contact_s.h"

namespace {

using entry::contact::Bytes;

// Turns the cases' hex text into bytes through Tag::StringToHex; the cases put spaces between data
// objects so each tag and length can be read on its own.
Bytes hex(const char* text) { return Tag::StringToHex(std::string(text)); }

// Each case is one FCI given to parsePse. Single-byte SFIs 1 and 10 are taken; 0, 11 and a
// two-byte SFI are refused. So is an FCI missing 88, missing A5, not opened by 6F, carrying a
// 4-byte DF name, or whose A5 claims more bytes than 6F holds.
TEST(ContactSelection, PaymentSystemEnvironmentFci) {
    struct Case {
        const char* what;
        const char* fci;
        bool taken;
        // Read only when the case is taken; a refused FCI's fields are never looked at.
        int sfi;
    } cases[] = {
        {"SFI 1", "6F15 840E315041592E5359532E4444463031 A503 880101", true, 1},
        {"SFI 10 and a language", "6F1A 840E315041592E5359532E4444463031 A508 88010A 5F2D02656E", true, 10},
        {"SFI 11", "6F15 840E315041592E5359532E4444463031 A503 88010B", false, 0},
        {"SFI 0", "6F15 840E315041592E5359532E4444463031 A503 880100", false, 0},
        {"SFI of two bytes", "6F16 840E315041592E5359532E4444463031 A504 88020001", false, 0},
        {"no SFI", "6F15 840E315041592E5359532E4444463031 A503 500141", false, 0},
        {"DF name of 4 bytes", "6F0B 840431504159 A503 880101", false, 0},
        {"no A5", "6F10 840E315041592E5359532E4444463031", false, 0},
        {"not 6F", "7015 840E315041592E5359532E4444463031 A503 880101", false, 0},
        {"A5 runs past its template", "6F15 840E315041592E5359532E4444463031 A505 880101", false, 0},
    };
    // All cases share one loop, so SCOPED_TRACE adds the case's text to any failure to show which
    // FCI broke.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        entry::contact::Fci fci;
        EXPECT_EQ(entry::contact::parsePse(hex(c.fci), fci), c.taken);
        // The directory SFI is compared only after parsePse accepted the FCI, because nothing is
        // expected of the fields of a refused one.
        if (c.taken) {
            EXPECT_EQ(fci.directorySfi, c.sfi);
        }
    }
}

// Each case goes through parseAdf. A taken FCI must give back its DF name and its 87 value as
// bytes, and a label of 17 bytes does not refuse it. A 17-byte DF name, an 87 of two bytes, a
// repeated 9F38 or a BF0C that does not read refuses the whole FCI.
TEST(ContactSelection, ApplicationFci) {
    struct Case {
        const char* what;
        const char* fci;
        bool taken;
        // The bytes the 87 priority must hold once the FCI is taken; an FCI without 87 (the 8800
        // case) must leave priority equal to hex of this text.
        const char* priority;
    } cases[] = {
        {"label, priority and PDOL", "6F19 8407A0000000041010 A50E 5003414243 870101 9F38039F1A02", true, "01"},
        {"no priority", "6F12 8407A0000000041010 A507 5003414243 8800", true, ""},
        {"87 of two bytes", "6F14 8407A0000000041010 A509 5003414243 87020101", false, ""},
        {"two PDOLs", "6F1A 8407A0000000041010 A50F 9F38039F1A02 9F38039F1A02 500141", false, ""},
        {"DF name of 17 bytes", "6F17 8411A0000000041010000000000000000000 A503 870101", false, ""},
        {"unreadable BF0C", "6F11 8407A0000000041010 A506 BF0C039F4D05", false, ""},
        {"label of 17 bytes ignored", "6F1E 8407A0000000041010 A513 5011" "4141414141414141414141414141414141", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        entry::contact::Fci fci;
        EXPECT_EQ(entry::contact::parseAdf(hex(c.fci), fci), c.taken);
        // A refused case has nothing more to check, so the DF name and priority checks below run
        // only on taken ones.
        if (!c.taken) continue;
        // Every taken case carries the same 7-byte DF name, so a single expected value serves them
        // all.
        EXPECT_EQ(fci.dfName, hex("A0000000041010"));
        EXPECT_EQ(fci.priority, hex(c.priority));
    }
}

// Entries without an AID or a label, or with an AID of another length than
// 5 to 16 bytes, are left out; each refusal writes its own debug line.
TEST(ContactSelection, DirectoryRecord) {
    // For each record the count of entries parsePseRecord keeps, and the debug lines it must write
    // in that order.
    struct Case {
        const char* what;
        const char* record;
        std::size_t entries;
        // Compared as one whole list, so an extra, missing or reordered line fails the case; some
        // refusals here expect no line at all.
        std::vector<std::string> lines;
    } cases[] = {
        {"two entries, one without a label, one without an AID",
         "7039 6111 4F07A0000000041010 5003414243 870101 6109 4F07A0000000043060"
         " 6105 5003444546 6112 4F07A0000000031010 5003474849 9F120141",
         2, {"PPR-5", "PPR-4"}},
        {"not a record template", "6F05 6103 500141", 0, {"PPR-1"}},
        {"a record that does not read", "7009 6103 500141", 0, {}},
        {"an entry running past its template", "7010 610E 4F07A0000000041010 5007414243", 0, {"PPR-3"}},
        {"AIDs shorter than 5 bytes", "7010 6104 4F00 5000 6108 4F0441424344 5000", 0, {}},
        {"an AID of 17 bytes", "7017 6115 4F11A000000004101000000000000000000000 5000", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<entry::contact::DirectoryEntry> entries;
        std::string debug;
        {
            // The inner block keeps the capture to the single parsePseRecord call, and its text is
            // copied out before the capture is destroyed.
            kernel_test::DebugCapture capture;
            entries = entry::contact::parsePseRecord(hex(c.record));
            debug = capture.text();
        }
        // In the first record the entry with no label and the entry with no AID are dropped,
        // leaving two of four.
        EXPECT_EQ(entries.size(), c.entries);
        EXPECT_EQ(kernel_test::debugLines(debug), c.lines);
    }
    // The first record is parsed again outside the loop to see which two entries survive and what
    // each one keeps, since the loop only counts them.
    const auto entries = entry::contact::parsePseRecord(
        hex("7039 6111 4F07A0000000041010 5003414243 870101 6109 4F07A0000000043060"
            " 6105 5003444546 6112 4F07A0000000031010 5003474849 9F120141"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].adf, hex("A0000000041010"));
    // The first kept entry brings its 87 value as priority.
    EXPECT_EQ(entries[0].priority, hex("01"));
    EXPECT_EQ(entries[1].adf, hex("A0000000031010"));
    // The second kept entry's 9F12 value lands in preferredName.
    EXPECT_EQ(entries[1].preferredName, hex("41"));
}

}  // namespace

// Configuration assembly from the older contact layout.
#include "kernel_entry/entry_api.h"
#include "records.h"

namespace {

// 0xAA, a header to byte 21, then the applications.
Bytes olderLayout(const char* applications) {
    // The 21-byte header is zero apart from the 0xAA marker at byte 0, so the applications start
    // at byte 21.
    Bytes b(21, 0x00);
    b[0] = 0xAA;
    const Bytes a = hex(applications);
    b.insert(b.end(), a.begin(), a.end());
    return b;
}

// Three E1 applications are given, but the one without 4F gives no record, so two FF0F records
// must come out.
TEST(ContactConfigurationAssembly, OneRecordPerApplicationWithItsKernelObjects) {
    // Mastercard with DF20 (renamed DF8120) and a terminal country, one
    // application without 4F, and Visa.
    const Bytes buffer = olderLayout("E116 4F07A0000000041010 DF2005FC50ACA000 9F1A020643"
                                     " E105 9F1A020643"
                                     " E109 4F07A0000000031010");
    // The size goes in as an int, and 3 is the kernel type used for each contact call in this
    // file.
    Tag* tree = CreateConfigurationContact(buffer.data(), int(buffer.size()), 3);
    ASSERT_NE(tree, nullptr);
    Tag* combinations = tree->Find(entry::tags::kFF0E);
    ASSERT_NE(combinations, nullptr);
    std::vector<Tag*> records;
    // Records are the FF0F children of FF0E; equal_range collects all of them, however many there
    // are.
    auto range = combinations->children.equal_range(entry::tags::kFF0F);
    for (auto it = range.first; it != range.second; ++it) records.push_back(it->second);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->Find(entry::tags::k9F06)->value, hex("A0000000041010"));
    // 9F36 holds the first five bytes of the 9F06 AID, so A0000000041010 gives A000000004.
    EXPECT_EQ(records[0]->Find(entry::tags::k9F36)->value, hex("A000000004"));
    EXPECT_EQ(records[0]->Find(entry::tags::k9F2A)->value, hex("FF"));
    Tag* cfg = records[0]->Find(entry::tags::kFF0C);
    ASSERT_NE(cfg, nullptr);
    // DF20 from the application must appear as DF8120 inside FF0C, and the old name must be gone.
    EXPECT_NE(cfg->Find(entry::tagName({0xDF, 0x81, 0x20})), nullptr);
    EXPECT_EQ(cfg->Find(entry::tagName({0xDF, 0x20})), nullptr);
    EXPECT_EQ(cfg->Find(entry::tagName({0x9F, 0x1A}))->value, hex("0643"));
    EXPECT_EQ(records[1]->Find(entry::tags::k9F06)->value, hex("A0000000031010"));
    // order grows with the applications' place in the buffer, so the record of the later
    // application has the higher value.
    EXPECT_GT(records[1]->order, records[0]->order);
    delete tree;

    // Not the older layout: an empty tree.
    Bytes other = buffer;
    // Only the marker byte changes. The result is still a tree, but its FF0E is empty rather than
    // missing.
    other[0] = 0xAB;
    tree = CreateConfigurationContact(other.data(), int(other.size()), 3);
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(tree->Find(entry::tags::kFF0E)->children.empty());
    delete tree;

    // Installed with an extra data object; an extra that does not read is left out.
    const Bytes extra = hex("DF0102ABCD"), broken = hex("DF0105AB");
    // The extra DF0105AB claims 5 bytes but holds 1, so it is dropped. The readable extra DF01 is
    // still installed in conf_contact, and the call returns 1.
    ASSERT_EQ(AssembleTestConfigurationContact(buffer.data(), buffer.data() + buffer.size(), extra.data(),
                                               extra.data() + extra.size(), broken.data(),
                                               broken.data() + broken.size(), 3),
              1);
    ASSERT_NE(conf_contact, nullptr);
    EXPECT_NE(conf_contact->Find(entry::tagName({0xDF, 0x01})), nullptr);
    // Releases what the call above installed, so the later checks of conf_contact start with
    // nothing installed.
    release_configuration();

    // An AID longer than 16 bytes is taken as it stands.
    const Bytes longAid = olderLayout("E113 4F11A000000004101000000000000000000000");
    tree = CreateConfigurationContact(longAid.data(), int(longAid.size()), 3);
    ASSERT_NE(tree, nullptr);
    Tag* longRecord = tree->Find(entry::tags::kFF0E)->Find(entry::tags::kFF0F);
    ASSERT_NE(longRecord, nullptr);
    EXPECT_EQ(longRecord->Find(entry::tags::k9F06)->value.size(), 17u);
    delete tree;

    // An application holding DF10 (not a contact kernel object) refuses the
    // configuration: nothing is built or installed.
    const Bytes refused = olderLayout("E109 4F07A0000000041010 E10D 4F07A0000000031011 DF1001AB");
    // DF10 sits in the second application only, yet it refuses the whole configuration. Creation
    // gives null, assembly gives 0, and conf_contact stays null.
    EXPECT_EQ(CreateConfigurationContact(refused.data(), int(refused.size()), 3), nullptr);
    EXPECT_EQ(AssembleTestConfigurationContact(refused.data(), refused.data() + refused.size(), nullptr, nullptr,
                                               nullptr, nullptr, 3),
              0);
    EXPECT_EQ(conf_contact, nullptr);
}

TEST(ContactConfigurationAssembly, SupportedAidsAndTreeComparison) {
    // A supported list is a count byte followed by 18-byte entries: kernel id at byte 0, AID from
    // byte 1 padded to 16 bytes, AID length at byte 17.
    Bytes list = {2};
    auto entryOf = [](std::uint8_t kernel, const Bytes& aid) {
        Bytes e(18, 0x00);
        e[0] = kernel;
        std::copy(aid.begin(), aid.end(), e.begin() + 1);
        e[17] = std::uint8_t(aid.size());
        return e;
    };
    for (const Bytes& e : {entryOf(2, hex("A0000000041010")), entryOf(3, hex("A0000000031010"))})
        list.insert(list.end(), e.begin(), e.end());
    // One 571-byte processing configuration, with its AID from byte 6 and the AID's length at byte
    // 22.
    Bytes aidConfig(571, 0x00);
    const Bytes mc = hex("A0000000041010");
    std::copy(mc.begin(), mc.end(), aidConfig.begin() + 6);
    aidConfig[22] = std::uint8_t(mc.size());
    EXPECT_EQ(IsAidSupported(list.data(), aidConfig.data(), 2), 1);
    EXPECT_EQ(IsAidSupported(list.data(), aidConfig.data(), 3), 0) << "another kernel";
    // A length of 5 makes the configured AID A000000004, which is only a prefix of each listed
    // AID, so no entry matches.
    aidConfig[22] = 5;
    EXPECT_EQ(IsAidSupported(list.data(), aidConfig.data(), 2), 0) << "a prefix is not the AID";
    const Bytes none = {0};
    // With a count of 0 no entry is read, so the lookup gives 0 whatever the configuration holds.
    EXPECT_EQ(IsAidSupported(none.data(), aidConfig.data(), 2), 0);

    // The first buffer is an FF76 template and the second holds its children bare. The order of
    // the children does not matter, and the third argument names tags left out of the comparison,
    // so once 9F02 is ignored, different values compare equal.
    EXPECT_EQ(crt_compare_tags(hex("FF7607 9F02020100 8A00"), hex("8A00 9F02020100"), {}), 1);
    EXPECT_EQ(crt_compare_tags(hex("FF7605 9F02020100"), hex("9F02020200"), {}), 0);
    EXPECT_EQ(crt_compare_tags(hex("FF7605 9F02020100"), hex("9F02020200"), {std::string("\x9F\x02", 2)}), 1);
    // FF7609 claims 9 bytes where 5 follow, so the first buffer does not read and the result is 0.
    EXPECT_EQ(crt_compare_tags(hex("FF7609 9F02020100"), hex("9F02020100"), {}), 0) << "a first buffer that does not read";
}

}  // namespace
