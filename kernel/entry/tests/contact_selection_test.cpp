// Contact selection's readers of card answers: what an FCI or a directory
// record must hold to be taken, and what makes one refused.
#include <gtest/gtest.h>

#include <kernel_core/tag.h>

#include "process_contact_s.h"

namespace {

using entry::contact::Bytes;

Bytes hex(const char* text) { return Tag::StringToHex(std::string(text)); }

TEST(ContactSelection, PaymentSystemEnvironmentFci) {
    struct Case {
        const char* what;
        const char* fci;
        bool taken;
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        entry::contact::Fci fci;
        EXPECT_EQ(entry::contact::parsePse(hex(c.fci), fci), c.taken);
        if (c.taken) {
            EXPECT_EQ(fci.directorySfi, c.sfi);
        }
    }
}

TEST(ContactSelection, ApplicationFci) {
    struct Case {
        const char* what;
        const char* fci;
        bool taken;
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
        if (!c.taken) continue;
        EXPECT_EQ(fci.dfName, hex("A0000000041010"));
        EXPECT_EQ(fci.priority, hex(c.priority));
    }
}

TEST(ContactSelection, DirectoryRecord) {
    // Two entries; an entry without a label and one without an AID are left out.
    const auto entries = entry::contact::parsePseRecord(
        hex("7039 6111 4F07A0000000041010 5003414243 870101 6109 4F07A0000000043060"
            " 6105 5003444546 6112 4F07A0000000031010 5003474849 9F120141"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].adf, hex("A0000000041010"));
    EXPECT_EQ(entries[0].priority, hex("01"));
    EXPECT_EQ(entries[1].adf, hex("A0000000031010"));
    EXPECT_EQ(entries[1].preferredName, hex("41"));
    EXPECT_TRUE(entry::contact::parsePseRecord(hex("6F05 6103 500141")).empty()) << "not a record template";
    EXPECT_TRUE(entry::contact::parsePseRecord(hex("7010 610E 4F07A0000000041010 5007414243")).empty())
        << "an entry running past its template";
}

}  // namespace
