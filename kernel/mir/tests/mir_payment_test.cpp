// Whole Mir transactions with the simulated cards and the shipped
// configuration: each card's decision, in both protocols.
#include <algorithm>

#include <gtest/gtest.h>

#include "debug_capture.h"
#include "mir_harness.h"

namespace {

using namespace mir_test;

// One card profile and what its transaction must end with: the outcome status, the instruction
// bytes in order, the CID in the data record, and whether 9F70 shows a checked signature.
struct DecisionCase {
    const char* profile;
    int status;
    const char* commands;
    Bytes cid;
    bool cda;  // the signature was checked
};

TEST(MirPayment, EachCardDecisionBecomesItsOutcome) {
    // Protocol 2 cards send A6 and never AE. The declining protocol 2 card stops after A6 without
    // reading records.
    const DecisionCase cases[] = {
        {"mir_p1.json", 1, "A8 B2 B2 B2 AE", {0x40}, true},
        {"mir_p1_arqc.json", 3, "A8 B2 B2 B2 AE", {0x80}, true},
        {"mir_p1_aac.json", 2, "A8 B2 B2 B2 AE", {0x00}, false},
        {"mir_p2.json", 1, "A6 B2 B2 B2", {0x40}, true},
        {"mir_p2_arqc.json", 3, "A6 B2 B2 B2", {0x80}, false},
        {"mir_p2_aac.json", 2, "A6", {0x00}, false},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.profile);
        KernelHarness h;
        h.useCard(c.profile);
        pay(h);
        // Stopping the case here keeps the checks below from reading values of an outcome that
        // does not exist.
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(status(h), c.status) << hexOf(h.outValue(0xDF8129)) << " " << hexOf(h.outValue(0xDF8116));
        EXPECT_EQ(instructions(h), c.commands);
        EXPECT_EQ(inRecord(h, 0x9F27), c.cid);
        // Without a signature check, 9F70 must be absent from the record, not zeroed.
        EXPECT_EQ(inRecord(h, 0x9F70), c.cda ? hex("0000") : Bytes{}) << "CDA found nothing wrong";
        EXPECT_EQ(inRecord(h, 0x9F26).size(), 8u);
        // commands[1] is the second digit of the first instruction: '6' for A6, so the TVR must be
        // missing exactly in protocol 2.
        EXPECT_EQ(inRecord(h, 0x95).empty(), c.commands[1] == '6') << "the TVR only in protocol 1";
    }
}

// DOL data one short command cannot carry (PDOL data in their template,
// CDOL1, DF6F over 255 bytes) end the application as a card data error
// (L2 06, END APPLICATION 05) before the command is sent; PDOL data that
// just fill GET PROCESSING OPTIONS are sent.
TEST(MirPayment, DolDataNoShortCommandCarriesEndTheApplication) {
    const std::string pdol = "\"9F38\": \"9F02069F1A025F2A029F3704";  // 14 bytes of data
    const std::string cdol1 = "\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F3704";
    const std::string df6f = "\"DF6F\": \"DF71029F02069F03069F1A025F2A029A039C019F37049F3501";
    struct Case {
        const char* what;
        const char* profile;
        std::string was;
        // Tag DF7F plus a length byte. With EE, the 14 PDOL bytes plus 238 make 252; the 83
        // template with its 81 FC length makes 255 in all. EF makes 256, one too many.
        const char* added;  // to the DOL
        const char* commands;
        int status;
    } cases[] = {
        {"PDOL data filling the command with their template", "mir_p1.json", pdol, "DF7FEE", "A8 B2 B2 B2 AE", 1},
        {"PDOL data a byte more", "mir_p1.json", pdol, "DF7FEF", "", 4},
        {"CDOL1 data", "mir_p1.json", cdol1, "DF7FFF", "A8 B2 B2 B2", 4},
        {"DF6F data", "mir_p2.json", df6f, "DF7FFF", "", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        // Each edit replaces the old DOL text in the profile's JSON with the old text plus the
        // added object.
        h.useCardEdited(c.profile, {{c.was + "\"", c.was + c.added + "\""}});
        pay(h);
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(instructions(h), c.commands);
        EXPECT_EQ(status(h), c.status);
        if (c.status != 4) {
            // Byte 4 of the first command is its data length, here at the short command's maximum.
            EXPECT_EQ(h.commands.at(0).at(4), 0xFF) << "255 bytes of data";
            continue;
        }
        EXPECT_EQ(hexOf(uiMessage(h)), "FF05");
        EXPECT_EQ(h.outDiscretionary(0xDF8115).at(1), 0x06);
    }
}

}  // namespace

namespace {

using namespace mir_test;

// With debug output on, nothing of a card whose DOLs ask for its PAN and
// track 2 is written in clear, in either protocol; the terminal's log of
// the card's transactions shows masked.
TEST(MirPayment, DebugOutputNeverShowsCardDataInClear) {
    // One capture spans both transactions, so the checks below cover all their output together.
    kernel_test::DebugCapture capture;
    {
        KernelHarness h;
        // Only request type 2 is answered; other types get -1. The answer holds a PAN also in the
        // clear-text list below, next to 5F34 and 9F02 objects.
        h.ioctl = [](int type, const ByteVector&, ByteVector& out) {
            if (type != 2) return -1;
            out = hex("E117" "5A082200123456789012" "5F340101" "9F0206000000000050");
            return 0;
        };
        // Adding 5A and 57 to PDOL and CDOL1 puts the PAN and track 2 into the data the kernel
        // builds and logs.
        h.useCardEdited("mir_p1.json", {{"\"9F38\": \"9F02069F1A025F2A029F3704\"", "\"9F38\": \"9F02069F1A025F2A029F37045A085713\""},
                                        {"\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F3704\"",
                                         "\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F37045A085713\""}});
        pay(h);
        EXPECT_EQ(status(h), 1);
        EXPECT_EQ(inRecord(h, 0x9F70), hex("0000")) << "the signature over the CDOL1 data checks";
    }
    {
        KernelHarness h;
        // The protocol 2 DOL ends with 9F37049F3501, so 5A and 57 are added after it.
        h.useCardEdited("mir_p2.json", {{"9F37049F3501\"", "9F37049F35015A085713\""}});
        pay(h);
        EXPECT_EQ(status(h), 1);
    }
    const std::string out = capture.text();
    // Without this, an empty capture would pass the clear-text checks for no reason.
    EXPECT_NE(out.find("S2.1"), std::string::npos) << "debug lines were written";
    const std::vector<std::string> lines = kernel_test::writtenLines(out);
    const auto log = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("BUF", 0) == 0; });
    ASSERT_NE(log, lines.end());
    // The log line must keep the non-card objects readable while the PAN inside it stays masked.
    EXPECT_NE(log->find("5F3401019F0206000000000050"), std::string::npos) << *log;
    for (const char* clear : {"2200123456789012", "2200123456789020", "D49122010000000000000"}) {
        EXPECT_FALSE(kernel_test::showsInClear(out, clear)) << clear << "\n" << kernel_test::linesShowing(out, clear);
    }
}

}  // namespace

namespace {

using namespace mir_test;

typedef std::vector<std::string> Labels;
using kernel_test::joined;

// Labels shared by every path, up to the protocol choice.
const Labels kStart = {"2-mir", "kmir:state_start ACT", "TRUE", "S1TL.1", "S1TL.2", "S1TL.5", "S1a.1", "S1a.9",
                       "S1b.1", "S1b.1a", "S1b.2", "S1b.4", "S1b.5"};
// Three records, the first signed.
const Labels kRecords = {"S4-1", "S4-2", "S4-3", "S4-4", "S4-7", "S4-1", "S4-2", "S4-3",
                         "S4-4", "S4-1", "S4-2", "S4-3", "S4-5", "S4-8"};
// joined concatenates the lists in order, so the labels must appear in this exact sequence.
const Labels kProtocolOne = joined(
    {{"Protocol 1 is selected", "S2.1", "S5.1", "S5.2-6", "S5.7"},
     kRecords,
     {"VDEX2.1", "VDEX2.2", "S6.1x", "S6.2", "TERMINAL RISK MANAGEMENT", "EX.FILE", "FLOOR LIMIT",
      "CARDHOLDER VERIFICATION", "S7.1a", "S7.1", "S7.8", "S7.5", "CVM NOT REQUIRED. S7b.1", "S7b.4", "S7b.4", "S7b.3",
      "S7b.6", "PROCESSING RESTRICTIONS S8.1", "S8.2 AUC (10.4.2)", "AUC & ICC exists", "DBG-1", "PRE.24", "S8.6",
      "S8.8x", "S8.8", "S8.9", "S8.12", "S8.13", "KERNEL ACTION ANALYSIS S9a.1", "S9a.2", "S9a.4", "S9b.1", "S9b.2",
      "S9b.3", "S9b.6", "S9b.7 (TC+CDA)", "GAC", "S10.1", "S10.2", "TC. S10.3"}});
// Labels of the CA key retrieval on paths that check a signature.
const Labels kKeys = {"Retrieve Keys. CA key index F1", "Serial Number", "S13.12b-3"};
const Labels kProtocolTwo = {"Protocol 2 is selected", "B2.1", "B2.2", "Parse PDOL", "B2.3", "B3.1a", "B3.6"};
const Labels kProtocolTwoChecks = {"B3c.10", "PROCESSING RESTRICTIONS. B8.1", "S8.9", "B8.3", "B8.4a", "B8.7",
                                   "AUC & ICC exists", "DBG-1", "PRE.24", "B8.9", "CARDHOLDER VERIFICATION. B5.1",
                                   "B5.3", "B5.5", "B5.10", "B5.13", "KERNEL ACTION ANALYSIS B9.1", "B9.1"};
// The offline approval tail of protocol 2, with the key retrieval before APPROVE.
const Labels kProtocolTwoOffline = joined({{"B10.1", "B10.2", "B10.3", "B10.3a", "B10.3b", "B10.3c", "B10.4", "B10.5",
                                            "B6.1", "B6.2", "B6.3"},
                                           kKeys,
                                           {"APPROVE"}});

// The step labels a lab follows, in order, on each main path of the kernel.
TEST(MirDebugOutput, EachPathPrintsItsStepLabelsInOrder) {
    struct Case {
        const char* what;
        const char* profile;
        std::vector<std::string> lost;
        Found found;
        int status;
        Labels labels;
        // Empty for paths that check no signature.
        std::string signature = "";  // the key and signature checks' lines, in this kernel's wording
        // Zero leaves the answers alone. 0xAE makes the GENERATE AC answer's 9F36 differ from the
        // signed one, so the outcome is a decline and CID1 is missing from the signature lines.
        std::uint8_t flipAtcOf = 0;  // instruction whose answer carries an ATC the signature does not
    } cases[] = {
        {"protocol 1, approved", "mir_p1.json", {}, Found::Nothing, 1,
         joined({kStart, kProtocolOne, {"S10.4", "S10.5", "S10.7", "S10.8", "CDA. S12.1", "S12.5"}, kKeys,
                 {"APPROVE"}}),
         "SDA  Decrypted, TDHC, hash2, CID1"},
        {"protocol 1, the signed hash code differs", "mir_p1.json", {}, Found::Nothing, 2,
         joined({kStart, kProtocolOne, {"S10.4", "S10.5", "S10.7", "S10.8", "CDA. S12.1", "S12.5"}, kKeys}),
         "SDA  Decrypted, TDHC, hash2", 0xAE},
        {"protocol 1, declined", "mir_p1_aac.json", {}, Found::Nothing, 2,
         joined({kStart, kProtocolOne, {"S10.14", "DECLINE"}})},
        {"protocol 1, online", "mir_p1_arqc.json", {}, Found::Nothing, 3,
         joined({kStart, kProtocolOne, {"S10.6", "S10.10", "S10.11", "CDA. S12.1", "S12.5"}, kKeys,
                 {"ONLINE REQUIEST"}}),
         "SDA  Decrypted, TDHC, hash2, CID1"},
        {"protocol 2, approved", "mir_p2.json", {}, Found::Nothing, 1,
         joined({kStart, kProtocolTwo, kRecords, kProtocolTwoChecks, kProtocolTwoOffline}),
         "SDA  Decrypted, TDHC, hash2, CID1"},
        {"protocol 2, declined", "mir_p2_aac.json", {}, Found::Nothing, 2,
         joined({kStart, kProtocolTwo, {"AAC. B3.6", "DECLINE"}})},
        {"protocol 2, online", "mir_p2_arqc.json", {}, Found::Nothing, 3,
         joined({kStart, kProtocolTwo, kRecords, kProtocolTwoChecks, {"B9.2", "B9.4", "B9.5", "ONLINE REQUIEST"}})},
        {"protocol 2, a record lost, the card found again", "mir_p2.json", {"B20114"}, Found::Yes, 1,
         joined({kStart, kProtocolTwo,
                 {"S4-1", "S4-2", "S4-3", "S4-4", "S4-7", "RR RECOVERY B3c.5", "B3c.6", "B3c.7", "B3c.WAID.RA", "S4-1",
                  "S4-2", "S4-3", "S4-4", "S4-1", "S4-2", "S4-3", "S4-5", "S4-8"},
                 kProtocolTwoChecks, kProtocolTwoOffline}),
         "SDA  Decrypted, TDHC, hash2, CID1"},
        {"protocol 2, PERFORM TRANSACTION lost, the card not found", "mir_p2.json", {"A6"}, Found::Nothing, 4,
         joined({kStart, {"Protocol 2 is selected", "B2.1", "B2.2", "B2.3", "B3.1", "B3a.1", "B3a.2", "B3.4",
                          "END APPLICATION"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the harness, so the rediscovery hook stays installed until after the
        // harness is destroyed.
        Rediscovery rediscovery(c.found);
        KernelHarness h;
        h.useCard(c.profile);
        if (!c.lost.empty()) h.answer = lose(c.lost);
        // This assignment replaces a lose() answer, and no case sets both.
        if (c.flipAtcOf != 0) h.answer = kernel_test::flippedValue(h, c.flipAtcOf, 0x9F36);
        std::string out;
        {
            kernel_test::DebugCapture capture;
            pay(h);
            out = capture.text();
        }
        EXPECT_EQ(status(h), c.status);
        // The test takes an empty result as every label having been found in the given order.
        EXPECT_EQ(kernel_test::labelsInOrder(kernel_test::writtenLines(out), c.labels), "");
        EXPECT_EQ(kernel_test::signatureLines(out), c.signature);
    }
}

}  // namespace
