// Application initiation: the FCI, the contactless limits, the data
// exchanges with the terminal, the terminal indicators and the protocol
// choice, and the PAN checks.
#include <gtest/gtest.h>

#include <algorithm>

#include "debug_capture.h"
#include "mir_harness.h"

namespace {

using namespace mir_test;

const char* const kAid = "8407A0000006581010";
const char* const kLabel = "50034D4952";

// BF35 of an FCI: its value as hex text.
Tag* fci(const std::string& value) {
    const Bytes v = hex(value);
    return Tag::Create(tagName(0xBF35), v.data(), std::uint32_t(v.size()), true);
}

// A5 holding the label, DF70 and whatever follows.
std::string a5(const std::string& df70, const std::string& more = "") {
    const std::string content = kLabel + std::string("DF7005") + df70 + more;
    return "A5" + hexOf(Bytes{std::uint8_t(content.size() / 2)}) + content;
}

// Starts with this FCI and holds the first command to the card.
void startWith(KernelHarness& h, Tag* bf35, const Objects& config = shippedKernelConfig(),
               const Objects& terminal = purchase()) {
    h.hold = [](const Bytes&) { return true; };
    h.start(h.makeAct(bf35, config, terminal));
    h.run();
}

TEST(MirInitiation, FciIsTakenOrRefused) {
    struct Case {
        const char* what;
        std::string value;
        int status;  // -1: the transaction goes on
        // The FCI's own primitive children judged ("known=..."), and whether
        // it was refused for a missing A5 ("PFCI-2").
        int judged = 1;
        bool noA5 = false;
        int presentLines = 0;  // "Tag is present": the FCI's own children only
    } cases[] = {
        {"accepted", kAid + a5("0001010080"), -1},
        {"another application", "8407A0000006582010" + a5("0001010080"), 5},
        {"without A5", kAid, 5, 1, true},
        {"A5 without a label", kAid + std::string("A508DF70050001010080"), 5},
        {"an empty object of its own", kAid + std::string("5F2D00") + a5("0001010080"), -1},
        {"an object both in A5 and in the unsigned template",
         kAid + a5("0001010080", "9F1203414243BF62069F1203414243"), 5},
        {"signed PAN and track 2 differ",
         kAid + a5("0001010080", "BF61185A082200123456789012570C2200123456789013D4912201"), 5},
        {"unsigned object of a bad length", kAid + a5("0001010080", "BF62055F34020101"), 5},
        {"an object both in A5 and in its discretionary data", kAid + a5("0001010080", "9F1203414243BF0C049F120141"),
         5},
        {"an object the card may not send is passed over", kAid + a5("0001010080", "9F0206000000099999"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        std::string out;
        {
            kernel_test::DebugCapture capture;
            startWith(h, fci(c.value));
            out = capture.text();
        }
        EXPECT_EQ(status(h), c.status);
        const std::vector<std::string> lines = kernel_test::writtenLines(out);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("known=", 0) == 0; }),
                  c.judged);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "PFCI-2"), c.noA5 ? 1 : 0);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Tag is present"), c.presentLines);
        if (c.status == -1) {
            EXPECT_EQ(h.state, Mir::S5_WAIT_GPO);
            EXPECT_EQ(h.dbValue(0xDF70), hex("0001010080"));
            EXPECT_EQ(h.dbValue(0x9F02), hex("000000000100"));
        } else {
            EXPECT_EQ(h.outValue(0xDF8129), hex("5020F0FF00F0FF00"));
            EXPECT_TRUE(h.commands.empty());
        }
    }
}

// Signed objects of the FCI start the static data in the card's order,
// unknown ones too; unsigned objects are kept out of it.
TEST(MirInitiation, SignedFciObjectsStartTheStaticData) {
    KernelHarness h;
    startWith(h, fci(kAid + a5("0001010080", "BF610CDF7F01AA5F3401019F110101" "BF62049F120141")));
    ASSERT_EQ(h.state, Mir::S5_WAIT_GPO);
    EXPECT_EQ(hexOf(h.mir.lists[Mir::STATIC_DATA]), "DF7F01AA5F3401019F110101");
    EXPECT_EQ(hexOf(h.database.FindTag(tagName(0xDF7F))->value), "AA");
    EXPECT_EQ(h.dbValue(0x9F12), hex("41"));
}

TEST(MirInitiation, AmountAboveTheContactlessLimitIsDeclined) {
    struct Case {
        const char* what;
        const char* terminalCapabilities;  // DF55
        const char* cardData;              // DF70
        const char* amount;
        bool configured;                   // DF53 and DF54 present
        bool declined;
    } cases[] = {
        {"at the limit", "2000", "0001010080", "000001000000", true, false},
        {"above the limit", "2000", "0001010080", "000001000001", true, true},
        {"above it, the higher limit applies", "2000", "0001010040", "000001000001", true, false},
        {"above the higher limit", "2000", "0001010040", "000010000001", true, true},
        {"the card allows the higher limit, the terminal does not", "0000", "0001010040", "000001000001", true, true},
        {"no limit configured", "2000", "0001010080", "999999999999", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        Objects config = with(shippedKernelConfig(), {{0xDF55, hex(c.terminalCapabilities)}});
        if (!c.configured) config = without(config, {0xDF53, 0xDF54, 0xDF51, 0xDF52});
        startWith(h, fci(kAid + a5(c.cardData)), config, with(purchase(), {{0x9F02, hex(c.amount)}}));
        EXPECT_EQ(status(h), c.declined ? 2 : -1);
        EXPECT_EQ(h.commands.size(), c.declined ? 0u : 1u);
    }
}

// The objects the terminal asks for go out in a DEK at the start and, for
// those the card gave later, after the records; the terminal's answer may
// change the amount and the terminal capabilities, nothing else.
TEST(MirInitiation, TerminalReadsObjectsAtTheStartAndAfterTheRecords) {
    KernelHarness h;
    h.useCard("mir_p1.json");
    std::vector<std::string> sent;
    h.terminal = [&sent](Tag* dek) {
        Tag* data = dek->Find(tagName(0xFF8104));
        sent.push_back(data != nullptr ? hexOf(data->value) : "");
        Tag* det = Tag::Create(tagname::DET, true);
        det->Add(Tag::Create(tagName(0x9F02), hex("000000000250"), true));
        det->Add(Tag::Create(tagName(0x9F1A), hex("0840"), true));
        return det;
    };
    pay(h, with(shippedKernelConfig(), {{0xDF811E, hex("9F1A5A9F4C")}}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "9F1A020643");
    EXPECT_EQ(sent[1], "5A082200123456789012");
    EXPECT_EQ(hexOf(h.mir.m_tags_to_read), "5A9F4C");
    EXPECT_EQ(status(h), 1);
    EXPECT_EQ(inRecord(h, 0x9F02), hex("000000000250"));
    EXPECT_EQ(inRecord(h, 0x9F1A), hex("0643"));
    EXPECT_EQ(h.dbValue(0xDF71), hex("2012")) << "a DET came at the start";
}

// Of the terminal's data the kernel takes the amount and the terminal
// indicators, nothing else.
TEST(MirInitiation, TerminalDataGiveOnlyTheAmountAndTheIndicators) {
    KernelHarness h;
    h.useCard("mir_p1.json");
    h.terminal = [](Tag*) {
        Tag* det = Tag::Create(tagname::DET, true);
        det->Add(Tag::Create(tagName(0xDF55), hex("A080"), true));
        det->Add(Tag::Create(tagName(0x9F35), hex("14"), true));
        // An amount of the wrong length is dropped: the terminal's stays.
        det->Add(Tag::Create(tagName(0x9F02), hex("0000000500"), true));
        return det;
    };
    pay(h, with(shippedKernelConfig(), {{0xDF811E, hex("9F1A")}}));
    EXPECT_EQ(h.dbValue(0xDF55), hex("A080"));
    EXPECT_EQ(h.dbValue(0x9F35), hex("22")) << "the configuration's";
    EXPECT_EQ(h.dbValue(0xDF71), hex("B012")) << "from the DET's DF55";
    EXPECT_EQ(h.dbValue(0x9F02), hex("000000000100"));
}

// No DEK goes out with nothing to send: without a list of objects to read,
// or when the kernel holds none of them at the start. Those it does not
// hold wait for the records, and go out then once the card gave them.
TEST(MirInitiation, NoDataExchangeWithNothingToSend) {
    struct Case {
        const char* what;
        Objects config;
        const char* left;               // m_tags_to_read
        std::vector<std::string> sent;  // FF8104 of each DEK
    } cases[] = {
        {"no objects to read", shippedKernelConfig(), "", {}},
        {"none held at the start", with(shippedKernelConfig(), {{0xDF811E, hex("5F249F4C")}}), "5F249F4C",
         {"5F2403491231"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.useCard("mir_p1.json");
        std::vector<std::string> sent;
        h.terminal = [&](Tag* dek) {
            Tag* data = dek->Find(tagName(0xFF8104));
            sent.push_back(data != nullptr ? hexOf(data->value) : "");
            return Tag::Create(tagname::DET, true);
        };
        pay(h, c.config);
        EXPECT_EQ(hexOf(h.mir.m_tags_to_read), c.left);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(status(h), 1);
        EXPECT_EQ(h.dbValue(0xDF71).at(1) & 0x10, 0) << "no DET at the start";
    }
}

TEST(MirInitiation, PanMadeFromTrack2GoesToTheTerminalButIsNotKept) {
    KernelHarness h;
    Tag* dek = nullptr;
    h.terminal = [&dek](Tag* d) {
        dek = d;
        return nullptr;
    };
    startWith(h, fci(kAid + a5("0001010080", "BF611357112200123456789012345D4912201000000F")),
              with(shippedKernelConfig(), {{0xDF811E, hex("5A")}}));
    ASSERT_NE(dek, nullptr);
    EXPECT_EQ(hexOf(dek->Find(tagName(0xFF8104))->value), "5A0A2200123456789012345F");
    EXPECT_EQ(h.db(0x5A), nullptr);
    EXPECT_EQ(h.state, Mir::S1A_WAIT_DET);
    // A terminal with nothing to send answers with a time-out: the kernel goes on.
    h.post(Tag::Create(tagname::TIMEOUT, true));
    h.run();
    EXPECT_EQ(h.state, Mir::S5_WAIT_GPO);
    h.mir.mir_CheckPan();
    EXPECT_EQ(h.dbValue(0x5A), hex("2200123456789012345F"));
}

// The PAN made from 57, in both exchanges and when 5A is missing after the
// records: whatever 57 holds before its separator, none of it when 57
// starts with the separator or is empty; a PAN that 5A cannot hold is
// neither sent nor kept. 57 comes with the configuration here: a card
// cannot send an empty one.
TEST(MirInitiation, PanIsMadeFromTrack2WhateverItsLength) {
    struct Case {
        const char* what;
        const char* track2;  // 57
        const char* pan;     // the 5A made, nullptr: none
    } cases[] = {
        {"a 19-digit PAN", "2200123456789012345D4912201000000F", "2200123456789012345F"},
        {"an even number of digits", "2200123456789012D49122", "2200123456789012"},
        {"no digits before the separator", "D1234567", ""},
        {"an empty track 2", "", ""},
        {"more digits than 5A holds", "1234567890123456789012D2", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> sent;  // FF8104 of each DEK
        if (c.pan != nullptr) sent.push_back("5A" + hexOf(Bytes{std::uint8_t(hex(c.pan).size())}) + c.pan);
        const auto dataSent = [](KernelHarness& h) {
            std::vector<std::string> out;
            for (Tag* dek : h.deks) out.push_back(hexOf(dek->Find(tagName(0xFF8104))->value));
            h.deks.clear();
            return out;
        };
        KernelHarness h;
        startWith(h, fci(kAid + a5("0001010080")),
                  with(shippedKernelConfig(), {{0xDF811E, hex("5A")}, {0x57, hex(c.track2)}}));
        EXPECT_EQ(dataSent(h), sent);
        // The second exchange, after the records.
        h.mir.m_tags_to_read = hex("5A");
        h.mir.mir_read_complete();
        h.run();
        EXPECT_EQ(dataSent(h), sent);
        EXPECT_EQ(h.db(0x5A), nullptr) << "the PAN sent is not kept";
        h.mir.mir_CheckPan();
        Tag* kept = h.db(0x5A);
        EXPECT_EQ(kept != nullptr ? hexOf(kept->value) : "none", c.pan != nullptr ? c.pan : "none");
    }
}

TEST(MirInitiation, StopWhileWaitingForTheTerminalEndsTheApplication) {
    KernelHarness h;
    startWith(h, fci(kAid + a5("0001010080")), with(shippedKernelConfig(), {{0xDF811E, hex("9F1A")}}));
    ASSERT_EQ(h.state, Mir::S1A_WAIT_DET);
    h.post(Tag::Create(tagname::STOP, true));
    const std::vector<std::string> lines = kernel_test::writtenLines(kernel_test::writtenWhile([&h] { h.run(); }));
    EXPECT_EQ(h.outValue(0xDF8129), hex("40F0F03F00F0FF00"));
    EXPECT_EQ(h.outDiscretionary(0xDF8115), hex("000002000000"));
    EXPECT_TRUE(h.commands.empty());
    // This stop has a line of its own, not the other states' one.
    EXPECT_EQ(kernel_test::labelsInOrder(lines, {"state_s1a", "S1a stop"}), "");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "STOP"), 0);
}

TEST(MirInitiation, TerminalIndicatorsFollowTheTerminalAndTheAmount) {
    struct Case {
        const char* what;
        const char* capabilities;  // DF55
        const char* amount;
        const char* type;          // 9C
        const char* indicators;    // DF71
    } cases[] = {
        {"purchase below every limit", "2000", "000000000100", "00", "2002"},
        {"ATM", "0100", "000000000100", "01", "01C2"},
        {"above the floor limit", "0000", "000000020000", "00", "0082"},
        {"at the floor limit: not exceeded", "0000", "000000010000", "00", "0002"},
        {"at the CVM limit: not exceeded", "0000", "000000100000", "00", "0082"},
        {"above the floor limit, not checked here", "0080", "000000020000", "00", "1002"},
        {"above the CVM limit", "0000", "000000100001", "00", "00C2"},
        {"refund", "0000", "000000000100", "20", "0022"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        startWith(h, fci(kAid + a5("0001010080")), with(shippedKernelConfig(), {{0xDF55, hex(c.capabilities)}}),
                  with(purchase(), {{0x9F02, hex(c.amount)}, {0x9C, hex(c.type)}}));
        EXPECT_EQ(h.dbValue(0xDF71), hex(c.indicators));
    }
}

TEST(MirInitiation, CardDataChooseTheProtocol) {
    const std::string dol = "DF6F19DF71029F02069F03069F1A025F2A029A039C019F37049F3501";
    struct Case {
        const char* what;
        std::string value;
        const char* command;  // instruction byte, or "" when the transaction ended
        int status;
    } cases[] = {
        {"protocol 1", kAid + a5("0001010080"), "A8", -1},
        {"protocol 2", kAid + a5("0001020080", dol), "A6", -1},
        {"an unknown protocol", kAid + a5("0001030080"), "", 6},
        {"no card processing data", kAid + std::string("A50550034D4952"), "A8", -1},
        {"protocol 2 without its DOL", kAid + a5("0001020080"), "", 5},
        {"protocol 2 with a DOL short of an object", kAid + a5("0001020080", "DF6F0CDF71029F02069F03069F1A02"), "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        startWith(h, fci(c.value));
        EXPECT_EQ(instructions(h), c.command);
        EXPECT_EQ(status(h), c.status);
    }
    // The data of PERFORM TRANSACTION follow the card's DOL.
    KernelHarness h;
    startWith(h, fci(kAid + a5("0001020080", dol)));
    ASSERT_EQ(h.commands.size(), 1u);
    EXPECT_EQ(hexOf(h.commands[0]), "80A600001B" "2002" "000000000100" "000000000000" "0643" "0643" "251214" "00"
                                    "11121314" "22" "00");
    EXPECT_EQ(h.dbValue(0xDF41), hex("00"));
    EXPECT_EQ(h.dbValue(0xDF74), hex("0080"));
}

TEST(MirInitiation, PanAndTrack2AgreeOrNot) {
    struct Case {
        const char* pan;
        const char* track2;
        int agree;
    } cases[] = {
        {nullptr, "2200123456789012D49122", 1},
        {"2200123456789012", nullptr, 1},
        {"2200123456789012", "2200123456789012D49122", 1},
        {"22001234567890123F", "22001234567890123D49", 1},
        {"22001234567890123F", "22001234567890124D49", 0},
        {"2200123456789012", "2200123456789013D49122", 0},
        {"2200123456789012", "22001234567890124912", 0},
        {"2200123456789012", "2200123456789012", 0},
        {"", "2200123456789012D49122", 0},
    };
    KernelHarness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pan ? c.pan : "-") + " " + (c.track2 ? c.track2 : "-"));
        Tag* pan = c.pan != nullptr ? Tag::Create(tagName(0x5A), hex(c.pan), true) : nullptr;
        Tag* track2 = c.track2 != nullptr ? Tag::Create(tagName(0x57), hex(c.track2), true) : nullptr;
        EXPECT_EQ(h.mir.compare_pan(pan, track2), c.agree);
    }
}

}  // namespace
