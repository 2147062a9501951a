// Protocol 2: PERFORM TRANSACTION and COMPLETE TRANSACTION, cardholder
// verification from the card's requirements, the decision on the card's
// cryptogram, and transaction recovery after a lost card.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "debug_capture.h"
#include "kernel_core/crypto.h"
#include "mir_harness.h"

namespace {

using namespace mir_test;

// Runs the transaction as `pay` does and returns the debug output it wrote.
std::string payCapturing(KernelHarness& h, const Objects& config = shippedKernelConfig(),
                         const Objects& terminal = purchase()) {
    kernel_test::DebugCapture capture;
    pay(h, config, terminal);
    return capture.text();
}

// The card's CVM requirements (9F71, part of its PERFORM TRANSACTION answer).
Tweak requirements(const char* value) {
    return [value](cardsim::EmvProfile& p) { app(p).data[0x9F71] = hex(value); };
}

// Byte 5 of the card processing data DF70 in the FCI.
Tweak processingByte5(std::uint8_t value) {
    return [value](cardsim::EmvProfile& p) {
        Bytes& fci = app(p).fciProprietary;
        const Bytes df70 = {0xDF, 0x70, 0x05};
        auto at = std::search(fci.begin(), fci.end(), df70.begin(), df70.end());
        if (at != fci.end()) *(at + 7) = value;
    };
}

TEST(MirProtocol2, PerformAndCompleteTransactionAnswers) {
    const Tweak later = [](cardsim::EmvProfile& p) { app(p).performTransaction.cryptogramLater = true; };
    struct Case {
        const char* what;
        Tweak tweak;
        std::function<CardAnswer(const Bytes&)> answer;
        int status;
        const char* ui;
        const char* commands;
    } cases[] = {
        {"the cryptogram at once", Tweak(), nullptr, 1, "0304", "A6 B2 B2 B2"},
        {"the cryptogram with COMPLETE TRANSACTION", later, nullptr, 1, "0304", "A6 AA B2 B2 B2"},
        {"PERFORM TRANSACTION refused", Tweak(), firstAnswer(0xA6, rapdu("6985")), 4, "FF12", "A6"},
        {"an answer that does not parse", Tweak(), firstAnswer(0xA6, rapdu("77039F2701" "9000")), 4, "FF05", "A6"},
        {"a cryptogram without its type", Tweak(),
         firstAnswer(0xA6, rapdu("77109F260811223344556677889F36020002" "9000")), 4, "FF05", "A6"},
        {"COMPLETE TRANSACTION refused", later, firstAnswer(0xAA, rapdu("6985")), 4, "FF22", "A6 AA"},
        {"COMPLETE TRANSACTION without the cryptogram", later, firstAnswer(0xAA, rapdu("7700" "9000")), 4, "FF05",
         "A6 AA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.useCard("mir_p2.json", c.tweak);
        if (c.answer) h.answer = c.answer;
        pay(h);
        EXPECT_EQ(status(h), c.status);
        EXPECT_EQ(uiMessage(h), hex(c.ui));
        EXPECT_EQ(instructions(h), c.commands);
    }
    // COMPLETE TRANSACTION without data asks for the cryptogram only.
    KernelHarness h;
    h.useCard("mir_p2.json", later);
    pay(h);
    ASSERT_GE(h.commands.size(), 2u);
    EXPECT_EQ(hexOf(h.commands[1]), "80AA000000");
}

TEST(MirProtocol2, CardholderVerificationFollowsTheCardAndTheTerminal) {
    // The floor limit out of the way, so the cryptogram decision shows the CVM.
    const Objects config = with(shippedKernelConfig(), {{0xDF51, hex("000000500000")}});
    const char* above = "000000100001";
    struct Case {
        const char* what;
        const char* capabilities;  // DF55
        const char* amount;
        Tweak card;
        const char* cvmResults;    // 9F34
        std::uint8_t cvm;          // DF8129 byte 4
        std::uint8_t results;      // DF74 byte 1
        int status;
        const char* ui;
        std::vector<std::string> labels = {};  // step labels printed in this order
    } cases[] = {
        {"verified on the cardholder's device", "2000", "000000000100", requirements("0100"), "200002", 0x20, 0x00, 1,
         "0304", {"B5.1a", "B5.1b", "B5.2"}},
        {"device verification the card does not take for online PIN", "2000", "000000000100", requirements("8100"),
         "020001", 0x01, 0x08, 3, "1B04", {"B5.1a", "B5.1b", "B5.5", "B5.10", "B5.12", "B5.11", "B5.14", "B5.17"}},
        {"device verification the terminal does not accept", "0000", "000000000100", requirements("0100"), "3F0000",
         0x3F, 0x00, 1, "0304"},
        {"the card asks to be presented again", "2000", "000000000100",
         both(requirements("0200"), processingByte5(0xC0)), "200001", 0x01, 0x00, 4, "2002", {"B5.3", "B5.4", "B5.6"}},
        {"asked to be presented again by a card that allows no second presentation", "2000", "000000000100",
         both(requirements("0200"), processingByte5(0x80)), "3F0000", 0x3F, 0x00, 1, "0304", {"B5.3", "B5.5", "B5.9"}},
        {"a second presentation possible, not asked for", "2000", "000000000100",
         both(requirements("2000"), processingByte5(0xC0)), "1F0002", 0x1F, 0x00, 1, "0304",
         {"B5.3", "B5.4", "B5.5", "B5.10", "B5.13"}},
        {"below the CVM limit, no CVM", "2000", "000000000100", requirements("2000"), "1F0002", 0x1F, 0x00, 1, "0304"},
        {"above the limit, online PIN", "A000", above, requirements("8000"), "020000", 0x02, 0x04, 3, "0904"},
        {"above the limit, online PIN the terminal cannot take", "2000", above, requirements("8000"), "020001", 0x01,
         0x08, 3, "1B04"},
        {"above the limit, signature instead of PIN", "6000", above, requirements("8002"), "1E0000", 0x1E, 0x00, 1,
         "1A04"},
        {"above the limit, signature the terminal cannot take", "2000", above, requirements("4000"), "3F0001", 0x01,
         0x08, 3, "1B04"},
        {"above the limit, the card asks for nothing", "2000", above, requirements("0000"), "3F0001", 0x01, 0x08, 3,
         "1B04"},
        {"ATM", "0100", "000000000100", requirements("2000"), "020000", 0x02, 0x04, 2, "0704"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.useCard("mir_p2.json", c.card);
        const std::string out = payCapturing(h, with(config, {{0xDF55, hex(c.capabilities)}}), with(purchase(c.amount), {}));
        EXPECT_EQ(kernel_test::labelsInOrder(kernel_test::writtenLines(out), c.labels), "");
        EXPECT_EQ(h.dbValue(0x9F34), hex(c.cvmResults));
        EXPECT_EQ(h.outValue(0xDF8129).at(3), c.cvm);
        EXPECT_EQ(h.dbValue(0xDF74).at(0), c.results);
        EXPECT_EQ(status(h), c.status);
        EXPECT_EQ(uiMessage(h), hex(c.ui));
    }
}

TEST(MirProtocol2, DecisionOnTheCardsCryptogram) {
    const Objects config = shippedKernelConfig();
    const Tweak oneByteNumber = [](cardsim::EmvProfile& p) { app(p).dynamicNumberLength = 1; };
    struct Case {
        const char* what;
        const char* profile;
        Objects config;
        Objects terminal;
        Tweak card;
        int status;
        const char* odaResults;  // 9F70 in the data record
        std::vector<std::string> labels = {};  // step labels printed in this order, the last one the outcome's
        const char* protocolResults = nullptr;  // DF74 in the data record, when checked
        const char* ui = nullptr;               // DF8116 bytes 1-2, when checked
    } cases[] = {
        // DF74 byte 2 bit 80 is cleared once the signature is there to be checked.
        {"TC, signature verified", "mir_p2.json", config, purchase(), Tweak(), 1, "0000", {}, "0000"},
        {"TC, a terminal that checks no signature goes online", "mir_p2.json",
         with(config, {{0xDF8161, hex("00")}}), purchase(), Tweak(), 3, "", {}, "0080"},
        {"TC, the same terminal online only", "mir_p2.json",
         with(config, {{0xDF8161, hex("00")}, {0xDF55, hex("2400")}}), purchase(), Tweak(), 2, ""},
        {"TC, the same terminal offline only", "mir_p2.json",
         with(config, {{0xDF8161, hex("00")}, {0xDF55, hex("2200")}}), purchase(), Tweak(), 2, ""},
        {"TC above the floor limit", "mir_p2.json", config, purchase("000000020000"), Tweak(), 2, ""},
        {"TC on an expired card", "mir_p2.json", config, with(purchase(), {{0x9A, hex("250101")}}),
         cardData({{0x5F24, "241231"}}), 3, ""},
        {"TC, the signature fails", "mir_p2.json", config, purchase(), oneByteNumber, 2, "4000",
         {"B10.4", "B10.5", "B10.7", "DECLINE"}},
        {"TC, the signature fails on a card that allows going online", "mir_p2.json", config, purchase(),
         both(oneByteNumber, requirements("A040")), 3, "4000", {"B10.4", "B10.5", "B10.7", "B10.8", "ONLINE REQUIEST"},
         "0000"},
        {"TC without a signature", "mir_p2.json", config, purchase(),
         [](cardsim::EmvProfile& p) { app(p).performTransaction.cda = false; }, 2, "4080", {}, "0080"},
        {"ARQC", "mir_p2_arqc.json", config, purchase(), Tweak(), 3, ""},
        {"ARQC on an online-only terminal", "mir_p2_arqc.json", with(config, {{0xDF55, hex("2400")}}), purchase(),
         Tweak(), 2, ""},
        {"ARQC on an offline-only terminal, signature verified", "mir_p2_arqc.json",
         with(config, {{0xDF55, hex("2200")}}), purchase(), Tweak(), 1, "0000"},
        {"ARQC on an offline-only terminal, the card wants it online", "mir_p2_arqc.json",
         with(config, {{0xDF55, hex("2200")}}), purchase(), requirements("A020"), 2, ""},
        {"AAC for a refund", "mir_p2_aac.json", config, with(purchase(), {{0x9C, hex("20")}}), Tweak(), 3, ""},
        // A service the card's usage control forbids is declined before any verification.
        {"TC for cash the card allows no cash for", "mir_p2.json", config, with(purchase(), {{0x9C, hex("01")}}),
         cardData({{0x9F07, "3D00"}}), 2, "", {"B8.7", "B8.9", "DECLINE"}},
        // Processing restrictions of protocol 2.
        {"TC, the card's version is not the terminal's", "mir_p2.json", with(config, {{0x9F09, hex("0002")}}),
         purchase(), Tweak(), 1, "0000", {"S8.9", "DIFFERENT VERSIONS", "B8.3"}, "8000"},
        {"TC on a card not yet effective", "mir_p2.json", config, with(purchase(), {{0x9A, hex("231231")}}), Tweak(),
         3, "", {"B8.4a", "B8.5", "B8.6", "B8.7"}, "2080"},
        {"TC on a card whose effective date is no date", "mir_p2.json", config, purchase(),
         cardData({{0x5F25, "241301"}}), 4, "", {"B8.4a", "END APPLICATION"}, nullptr, "FF05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.useCard(c.profile, c.card);
        const std::string out = payCapturing(h, c.config, c.terminal);
        EXPECT_EQ(status(h), c.status) << hexOf(h.outValue(0xDF8129));
        EXPECT_EQ(inRecord(h, 0x9F70), hex(c.odaResults));
        EXPECT_EQ(inRecord(h, 0x95), Bytes{});
        if (c.protocolResults != nullptr) {
            EXPECT_EQ(inRecord(h, 0xDF74), hex(c.protocolResults));
        }
        if (c.ui != nullptr) {
            EXPECT_EQ(uiMessage(h), hex(c.ui));
        }
        if (!c.labels.empty()) {
            // The last two labels follow each other: nothing between the last step and the outcome.
            std::vector<std::string> lines = kernel_test::writtenLines(out);
            EXPECT_EQ(kernel_test::labelsInOrder(lines, c.labels), "");
            const auto last = std::find(lines.rbegin(), lines.rend(), c.labels.back());
            ASSERT_NE(last, lines.rend());
            ASSERT_NE(last + 1, lines.rend());
            EXPECT_EQ(*(last + 1), c.labels[c.labels.size() - 2]);
        }
    }
}

// The AFL of the PERFORM TRANSACTION answer: record 0 is refused on the
// first entry only; at the start an entry that names no records ends the
// application before its count is looked at, after a finished entry the
// count comes first. An entry too short for its count is never read.
TEST(MirProtocol2, AflEntriesAsReadingMeetsThem) {
    struct Case {
        const char* what;
        const char* afl;
        int status;
        const char* ui;
        const char* commands;
        const char* firstRead;  // P1 P2 of the first READ RECORD
        std::vector<std::string> labels = {};
        std::vector<std::string> absent = {};
    } cases[] = {
        {"a first entry of record 0", "08000101" "1001010018010100", 4, "FF05", "A6", "", {}, {"S3-6-1"}},
        {"a first entry whose last record is below its first, however short", "08030201" "1001010018010100", 4,
         "FF05", "A6", "", {"S3-6-1"}},
        {"a later entry of record 0 is read", "08010102" "10000100", 4, "1C05", "A6 B2", "0014"},
        {"a later entry whose last record is below its first is dropped for its count",
         "080101011001010018010100" "20030201", 1, "0304", "A6 B2 B2 B2", "010C"},
        {"so is one of record 0", "080101011001010018010100" "20000103", 1, "0304", "A6 B2 B2 B2", "010C"},
        {"one of record 0 that is not too short ends the application", "080101011001010018010100" "20000100", 4,
         "1C05", "A6 B2 B2 B2", "010C", {"S4-2-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        const std::string afl = c.afl;
        h.useCard("mir_p2.json", [afl](cardsim::EmvProfile& p) { app(p).afl = hex(afl); });
        const std::string out = payCapturing(h);
        EXPECT_EQ(status(h), c.status) << hexOf(h.outValue(0xDF8129));
        EXPECT_EQ(uiMessage(h), hex(c.ui));
        EXPECT_EQ(instructions(h), c.commands);
        if (*c.firstRead) {
            ASSERT_GE(h.commands.size(), 2u);
            EXPECT_EQ(hexOf(Bytes(h.commands[1].begin() + 2, h.commands[1].begin() + 4)), c.firstRead);
        }
        const std::vector<std::string> lines = kernel_test::writtenLines(out);
        EXPECT_EQ(kernel_test::labelsInOrder(lines, c.labels), "");
        for (const std::string& label : c.absent) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), label), 0) << label;
        }
    }
}

// A PERFORM TRANSACTION answer without an AFL: no record is read, and the
// PAN check and what follows run on what the answer carried.
TEST(MirProtocol2, WithoutAnAflNoRecordIsRead) {
    auto answerWith = [](std::vector<std::uint32_t> tags) {
        return [tags](cardsim::EmvProfile& p) { app(p).performTransaction.tags = tags; };
    };
    struct Case {
        const char* what;
        Tweak card;
        int status;
        const char* ui;
        const char* odaResults;  // 9F70 in the data record
        std::vector<std::string> labels;
        const char* pan = "";  // 5A in the data record, when given
    } cases[] = {
        // The certificates were never read: the signature cannot be checked.
        {"the card data in the answer", answerWith({0x9F71, 0x82, 0x57, 0x5A, 0x5F24}), 2, "0704", "C000",
         {"BEGIN READ RECORDS AFL = 0", "AFL is empty or does not exists", "B3c.10", "B3c.10x t2=1 aex=1",
          "PROCESSING RESTRICTIONS. B8.1", "B6.1", "B6.3"}},
        // Without 5A the PAN is made from track 2, as the records would leave it.
        {"track 2 in the answer, no PAN", answerWith({0x9F71, 0x82, 0x57, 0x5F24}), 2, "0704", "C000",
         {"B3c.10", "B3c.10x t2=1 aex=1", "PROCESSING RESTRICTIONS. B8.1"}, "2200123456789020"},
        {"no card data at all", answerWith({0x9F71, 0x82}), 4, "FF05", "",
         {"AFL is empty or does not exists", "B3c.10", "B3c.10x t2=0 aex=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.useCard("mir_p2.json", c.card);
        const std::string out = payCapturing(h);
        EXPECT_EQ(instructions(h), "A6");
        EXPECT_EQ(status(h), c.status) << hexOf(h.outValue(0xDF8129));
        EXPECT_EQ(uiMessage(h), hex(c.ui));
        EXPECT_EQ(inRecord(h, 0x9F70), hex(c.odaResults));
        EXPECT_EQ(kernel_test::labelsInOrder(kernel_test::writtenLines(out), c.labels), "");
        if (*c.pan) {
            EXPECT_EQ(inRecord(h, 0x5A), hex(c.pan));
        }
    }
}

// The card's link lost while the kernel waits for it: a card that supports
// recovery is looked for again, selected again, and the lost command
// repeated; one counter bounds every attempt of the transaction. Without a
// rediscovery installed (the system's own state) the card is never found.
TEST(MirProtocol2, LostCardIsRecoveredOrTheApplicationEnds) {
    const Tweak later = [](cardsim::EmvProfile& p) { app(p).performTransaction.cryptogramLater = true; };
    const Tweak noRecovery = processingByte5(0x00);
    const Objects refund = with(purchase(), {{0x9C, hex("20")}});
    struct Case {
        const char* what;
        Tweak card;
        std::vector<std::string> lost;
        Found found;
        const char* attempts;  // DF56
        int status;
        const char* ui;
        const char* counter;   // DF41
        const char* commands;
        const char* profile = "mir_p2.json";
        Objects terminal = purchase();
    } cases[] = {
        {"PERFORM TRANSACTION, card presented again", Tweak(), {"A6"}, Found::Yes, "02", 1, "0304", "01",
         "A6 A4 A6 B2 B2 B2"},
        {"COMPLETE TRANSACTION, card presented again", later, {"AA"}, Found::Yes, "02", 1, "0304", "01",
         "A6 AA A4 AA B2 B2 B2"},
        {"READ RECORD, card presented again: the lost record is read", Tweak(), {"B2", "B2"}, Found::Yes, "02", 1,
         "0304", "02", "A6 B2 A4 B2 A4 B2 B2 B2"},
        {"SELECT lost too: one more attempt", Tweak(), {"A6", "A4"}, Found::Yes, "02", 1, "0304", "02",
         "A6 A4 A4 A6 B2 B2 B2"},
        {"PERFORM TRANSACTION, card not presented again", Tweak(), {"A6"}, Found::No, "02", 4, "FF05", "01", "A6"},
        {"PERFORM TRANSACTION, card without recovery", noRecovery, {"A6"}, Found::Yes, "02", 4, "FF10", "00", "A6"},
        {"COMPLETE TRANSACTION, card without recovery", both(later, noRecovery), {"AA"}, Found::Yes, "02", 4, "FF20",
         "00", "A6 AA"},
        {"READ RECORD, card without recovery", noRecovery, {"B2"}, Found::Yes, "02", 4, "FF30", "00", "A6 B2"},
        {"PERFORM TRANSACTION, no attempt allowed", Tweak(), {"A6"}, Found::Yes, "00", 4, "FF11", "01", "A6"},
        {"COMPLETE TRANSACTION, no attempt allowed", later, {"AA"}, Found::Yes, "00", 4, "FF21", "01", "A6 AA"},
        {"READ RECORD, no attempt allowed", Tweak(), {"B2"}, Found::Yes, "00", 4, "FF31", "01", "A6 B2"},
        {"attempts of every kind share one counter", Tweak(), {"A6", "B2"}, Found::Yes, "01", 4, "FF31", "02",
         "A6 A4 A6 B2"},
        {"PERFORM TRANSACTION, nothing looks for the card", Tweak(), {"A6"}, Found::Nothing, "02", 4, "FF05", "01",
         "A6"},
        {"COMPLETE TRANSACTION, nothing looks for the card", later, {"AA"}, Found::Nothing, "02", 4, "FF05", "01",
         "A6 AA"},
        {"READ RECORD, nothing looks for the card", Tweak(), {"B2"}, Found::Nothing, "02", 4, "FF05", "01", "A6 B2"},
        // Without recovery an AAC for a refund goes online; repeated, the command's AAC declines.
        {"PERFORM TRANSACTION repeated, an AAC for a refund", Tweak(), {"A6"}, Found::Yes, "02", 2, "0704", "01",
         "A6 A4 A6", "mir_p2_aac.json", refund},
        {"COMPLETE TRANSACTION repeated, an AAC for a refund", later, {"AA"}, Found::Yes, "02", 2, "0704", "01",
         "A6 AA A4 AA", "mir_p2_aac.json", refund},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rediscovery rediscovery(c.found);
        KernelHarness h;
        h.useCard(c.profile, c.card);
        h.answer = lose(c.lost);
        pay(h, with(shippedKernelConfig(), {{0xDF56, hex(c.attempts)}}), c.terminal);
        EXPECT_EQ(status(h), c.status) << hexOf(h.outValue(0xDF8129));
        EXPECT_EQ(uiMessage(h), hex(c.ui));
        EXPECT_EQ(h.dbValue(0xDF41), hex(c.counter));
        EXPECT_EQ(instructions(h), c.commands);
        if (c.status == 1) {
            EXPECT_EQ(inRecord(h, 0x9F70), hex("0000")) << "the static data read across the loss still verify";
        }
    }
}

// The debug lines of the READ RECORD recovery attempts in the output, from
// each one's first line to the answer of the SELECT, joined by "|".
std::string recoveryLines(const std::string& out) {
    std::string got;
    bool in = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("LX2 D ");
        if (at == std::string::npos) continue;
        const std::string text = line.substr(at + 6);
        if (text == "RR RECOVERY B3c.5") in = true;
        if (in) got += (got.empty() ? "" : "|") + text;
        if (text == "B3c.WAID.RA") in = false;
    }
    return got;
}

// A record lost after the first: the card found again is selected, and
// reading goes on with the lost record, the records before it kept.
// Reading again from the first record would meet its objects as
// duplicates and end the application.
TEST(MirProtocol2, ReadingResumesWithTheLostRecord) {
    // Commands by instruction byte; READ RECORD with its record and SFI byte.
    auto commands = [](const KernelHarness& h) {
        std::string out;
        for (const Bytes& c : h.commands) {
            if (c.size() < 4) continue;
            out += (out.empty() ? "" : " ") + hexOf(Bytes{c[1]});
            if (c[1] == 0xB2) out += "." + hexOf(Bytes{c[2], c[3]});
        }
        return out;
    };
    struct Case {
        const char* what;
        std::vector<std::string> lost;
        const char* counter;  // DF41
        const char* commands;
    } cases[] = {
        {"the second record", {"B20114"}, "01", "A6 B2.010C B2.0114 A4 B2.0114 B2.011C"},
        {"the last record", {"B2011C"}, "01", "A6 B2.010C B2.0114 B2.011C A4 B2.011C"},
        {"the last record, twice", {"B2011C", "B2011C"}, "02", "A6 B2.010C B2.0114 B2.011C A4 B2.011C A4 B2.011C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rediscovery rediscovery(Found::Yes);
        KernelHarness h;
        h.useCard("mir_p2.json");
        h.answer = lose(c.lost);
        const std::string out = payCapturing(h, with(shippedKernelConfig(), {{0xDF56, hex("02")}}));
        EXPECT_EQ(commands(h), c.commands);
        EXPECT_EQ(status(h), 1) << hexOf(h.outValue(0xDF8129));
        EXPECT_EQ(uiMessage(h), hex("0304"));
        EXPECT_EQ(h.dbValue(0xDF41), hex(c.counter));
        EXPECT_EQ(inRecord(h, 0x9F70), hex("0000")) << "the static data are those of one reading";
        // Each attempt counts itself before the card is selected again.
        std::string want;
        for (int n = 0; n < h.dbValue(0xDF41).at(0); ++n) {
            want += std::string(want.empty() ? "" : "|") + "RR RECOVERY B3c.5|B3c.6|B3c.7|mir state = 13|B3c.WAID.RA";
        }
        EXPECT_EQ(recoveryLines(out), want);
    }
}

}  // namespace

// The position of the first record read is written once, before its READ
// RECORD; the records after it are not announced.
TEST(MirProtocol2, OnlyTheFirstReadRecordIsAnnounced) {
    for (const char* profile : {"mir_p1.json", "mir_p2.json"}) {
        SCOPED_TRACE(profile);
        KernelHarness h;
        h.useCard(profile);
        const std::vector<std::string> lines = kernel_test::writtenLines(kernel_test::writtenWhile([&] { pay(h); }));
        const auto ins = h.instructions();
        ASSERT_GT(std::count(ins.begin(), ins.end(), 0xB2), 1) << "more than one record read";
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("SFI = ", 0) == 0; }),
                  1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "SFI = 1, REC = 1"), 1);
    }
}
