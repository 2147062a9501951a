// Protocol 1: GET PROCESSING OPTIONS and the records, risk management,
// cardholder verification, restrictions, action analysis and the decision
// on the GENERATE AC answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "cardsim/bytes.h"
#include "debug_capture.h"
#include "mir_harness.h"

namespace {

using namespace mir_test;

// A GENERATE AC answer of this cryptogram type.
std::string gacAnswer(const char* cid, bool withIad = true) {
    // Hex text holds two characters per byte, so the template length is half the string's size.
    // With issuer application data the objects come to 4 + 5 + 11 + 6 = 26 bytes, giving "771A";
    // without them they come to 20 bytes, giving "7714". The status word 9000 follows outside the
    // template.
    const std::string objects = std::string("9F2701") + cid + "9F360200029F26081122334455667788" + (withIad ? "9F1003010203" : "");
    // One length byte is enough here, since both sizes stay below 128.
    return "77" + hexOf(Bytes{std::uint8_t(objects.size() / 2)}) + objects + "9000";
}

// Each case scripts only the answer to GET PROCESSING OPTIONS on the same profile, then checks the
// status, the message of an ended application and which commands went out. A fresh harness per
// case carries no state from one case to the next.
TEST(MirProtocol1, UnusableProcessingOptionsSelectTheNextApplication) {
    struct Case {
        const char* what;
        const char* gpo;
        int status;
        const char* ui;  // DF8116 bytes 1-2 of an END APPLICATION
        // Instruction bytes in hex, in the order sent and separated by spaces. "A8" alone means
        // the kernel stopped after GET PROCESSING OPTIONS; "A8 B2" means one READ RECORD followed
        // it.
        const char* commands;
    } cases[] = {
        {"refused", "6985", 5, "", "A8"},
        {"without AIP", "7706940408010100" "9000", 5, "", "A8"},
        {"AFL not in whole entries", "770B82021980940508010100FF" "9000", 5, "", "A8"},
        {"AIP without byte 2 bit 80", "770A82021900940408010100" "9000", 5, "", "A8"},
        {"first AFL entry names SFI 0", "770A82021980940400010100" "9000", 4, "FF05", "A8"},
        {"the only entry signs more records than it has", "770A82021980940408010102" "9000", 4, "FF05", "A8"},
        // Dropped unread, the next entry is read.
        {"a first entry signing more records than it has", "770E82021980940808010102" "10010100" "9000", 4, "FF05",
         "A8 B2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.useCard("mir_p1.json");
        // The scripted answer replaces the card's own answer to the first command with instruction
        // A8, GET PROCESSING OPTIONS.
        h.answer = firstAnswer(0xA8, rapdu(c.gpo));
        pay(h);
        EXPECT_EQ(status(h), c.status);
        // Only the cases of status 4 carry a message; the status 5 cases leave ui empty and are
        // not checked against it.
        if (c.status == 4) {
            EXPECT_EQ(uiMessage(h), hex(c.ui));
        }
        // The whole sequence is compared, so an extra READ RECORD fails a case as surely as a
        // missing one.
        EXPECT_EQ(instructions(h), c.commands) << "no record is read";
    }
}

// Each case alters the profile's AFL or records, or scripts one answer, then checks whether the
// bad record or entry is passed over or ends the application, and what it leaves stored or
// printed.
TEST(MirProtocol1, RecordsAreReadAndCheckedBeforeRiskManagement) {
    const Tweak extraRecordOfSfi12 = [](cardsim::EmvProfile& p) {
        // Each AFL entry is four bytes: the SFI shifted left by three, the first record, the last
        // record and the count of signed records. The fourth entry 60010100 names SFI 12 (0x60 >>
        // 3), record 1 alone, none signed, and the record pushed below answers it.
        app(p).afl = hex("080101011001010018010100" "60010100");
        app(p).records.push_back({12, 1, {0x5A}, hex("700A5A082200123456789012")});
    };
    const Tweak extraRecordOfSfi2 = [](cardsim::EmvProfile& p) {
        // Here the second entry 10010200 widens SFI 2 to records 1 and 2, neither signed, so the
        // kernel asks for the record 2 pushed below.
        app(p).afl = hex("080101011001020018010100");
        app(p).records.push_back({2, 2, {0x5A}, hex("700A5A082200123456789012")});
    };
    // A second record of SFI 2 that would parse, but in template 71.
    const Tweak recordOfSfi2Outside70 = [](cardsim::EmvProfile& p) {
        app(p).afl = hex("080101011001020018010100");
        // The 71 template's length 07 covers the 5F20 object exactly, so only the template tag
        // sets this record apart.
        app(p).records.push_back({2, 2, {0x5F20}, hex("71075F200441424344")});
    };
    // The same record read as one of SFI 10, the last whose records must be
    // in template 70.
    const Tweak recordOfSfi10Outside70 = [](cardsim::EmvProfile& p) {
        // The added entry 50010100 names SFI 10 (0x50 >> 3), record 1, none signed.
        app(p).afl = hex("080101011001010018010100" "50010100");
        app(p).records.push_back({10, 1, {0x5F20}, hex("71075F200441424344")});
    };
    // Entries after the card's three: the first two are too short for the
    // records they sign, the last names record 0.
    const auto laterEntry = [](const char* entry) {
        // The entry is appended after the card's three. The lambda copies only the pointer, so the
        // string it names must outlive the tweak, as the literals passed here do.
        return Tweak([entry](cardsim::EmvProfile& p) { app(p).afl = hex(std::string("080101011001010018010100") + entry); });
    };
    const Tweak halfReadRecordOfSfi12 = [](cardsim::EmvProfile& p) {
        // The record's template length 11 hex, 17 bytes, covers a 7-byte 5F20 object and a 10-byte
        // 5A object exactly. This case checks that the 5F20 read before the failing object is not
        // kept.
        app(p).afl = hex("080101011001010018010100" "60010100");
        // A cardholder name, then a card number the database already holds.
        app(p).records.push_back({12, 1, {0x5F20, 0x5A}, hex("70115F2004414243445A082200123456789012")});
    };
    struct Case {
        const char* what;
        Tweak tweak;
        std::uint8_t scriptIns;
        const char* script;
        int status;
        const char* ui;
        std::uint32_t notStored = 0;  // an object of a record that did not parse
        std::vector<std::string> absent = {};  // lines not printed
    } cases[] = {
        // A record's answer keeps no signed answer data: its failed walk is not reported as theirs.
        {"a record of SFI 12 that does not parse is passed over", extraRecordOfSfi12, 0, "", 1, "0304", 0,
         {"PT response parsing error"}},
        {"a record that does not parse stores none of its objects", halfReadRecordOfSfi12, 0, "", 1, "0304",
         0x5F20},
        {"a record of SFI 2 that does not parse ends the application", extraRecordOfSfi2, 0, "", 4, "FF05"},
        {"a later entry whose last record is below its first is dropped for its count", laterEntry("20030201"), 0,
         "", 1, "0304"},
        {"so is a later entry of record 0 signing more than it names", laterEntry("20000103"), 0, "", 1, "0304"},
        {"a later entry of record 0 ends the application", laterEntry("20000100"), 0, "", 4, "1C05"},
        {"a record of SFI 1 outside template 70", Tweak(), 0xB2, "7103500141" "9000", 4, "FF05"},
        {"a record of SFI 2 outside template 70 ends the application unparsed", recordOfSfi2Outside70, 0, "", 4,
         "FF05", 0x5F20},
        {"so does one of SFI 10", recordOfSfi10Outside70, 0, "", 4, "FF05", 0x5F20},
        {"a refused READ RECORD", Tweak(), 0xB2, "6A83", 4, "FF05"},
        {"track 2 of another card", Tweak(), 0xB2,
         "7020570C2200123456789013D49122015A0822001234567890125F24034912318C021234" "9000", 4, "FF05"},
        {"no expiry date", Tweak(), 0xB2, "70155A0822001234567890128C02123457082200123456789012" "9000", 4,
         "FF05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.useCard("mir_p1.json", c.tweak);
        // A non-zero scriptIns scripts the answer to the first command with that instruction, here
        // the first READ RECORD. Cases with 0 run on the profile as tweaked.
        if (c.scriptIns != 0) h.answer = firstAnswer(c.scriptIns, rapdu(c.script));
        // Output is captured only while pay runs and is split into lines, so the absent lines are
        // checked against this payment alone.
        const std::vector<std::string> lines = kernel_test::writtenLines(kernel_test::writtenWhile([&] { pay(h); }));
        EXPECT_EQ(status(h), c.status);
        EXPECT_EQ(uiMessage(h), hex(c.ui));
        for (const std::string& line : c.absent) {
            // std::count compares whole lines, so a line that merely contains this text elsewhere
            // does not count against the case.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 0) << line;
        }
        // A tag of 0 asks for no check; otherwise that object must be empty in the kernel's
        // database after the payment.
        if (c.notStored != 0) {
            EXPECT_TRUE(h.dbValue(c.notStored).empty());
        }
    }
}

// What risk management, cardholder verification and the restrictions
// leave for action analysis, seen when GENERATE AC is about to go out.
TEST(MirProtocol1, RiskManagementVerificationAndRestrictionsSetTheirBits) {
    // The card's PAN, written as it is into the exception file of the matching case.
    const Bytes pan = hex("2200123456789012");
    // A purchase of 000000010000 sets TVR byte 4 bit 80 on its own. A purchase of 9900 plus a
    // counted 100 reaches the same 10000 and sets it too. Plus a counted 50, it stays at 9950 and
    // leaves the TVR zero. The log cases show which entries are counted through these sums.
    auto logOf = [](std::vector<std::pair<const char*, const char*>> entries) {
        // Entries of 5A, 5F34 and 9F02, as the host keeps its log.
        return [entries](int type, const ByteVector&, ByteVector& out) {
            // Requests of any other type fail with -1 and leave out untouched.
            if (type != 2) return -1;
            for (const auto& e : entries) {
                Bytes entry = hex(e.first);
                // Each entry's amount follows the given objects as tag 9F02 with length 6.
                entry.insert(entry.end(), {0x9F, 0x02, 0x06});
                const Bytes amount = hex(e.second);
                entry.insert(entry.end(), amount.begin(), amount.end());
                // E1 and one length byte. The first entry of the first log case is 14 bytes of
                // objects, 3 of amount header and 6 of amount, 23 in all, so it opens with E117.
                out.push_back(0xE1);
                out.push_back(std::uint8_t(entry.size()));
                out.insert(out.end(), entry.begin(), entry.end());
            }
            // 0 reports success with every entry already in out.
            return 0;
        };
    };
    const Tweak noPsn = [](cardsim::EmvProfile& p) {
        // The FCI without its signed template (the PSN) and its unsigned one.
        app(p).fciProprietary = hex("9F380C9F02069F1A025F2A029F37045F2D047275656EDF70050001010080");
    };
    struct Case {
        const char* what;
        // config and terminal go to pay. Tweak() leaves the profile as shipped, and a null ioctl
        // keeps the harness's own.
        Objects config;
        Objects terminal;
        Tweak tweak;
        std::function<int(int, const ByteVector&, ByteVector&)> ioctl;
        // The five TVR bytes expected in tag 95.
        const char* tvr;
        const char* cvmResults;  // 9F34
        std::uint8_t cvm;        // DF8129 byte 4
        std::vector<std::pair<std::string, std::string>> exceptionFile = {};  // PAN and sequence number
    } cases[] = {
        {"amount at the floor limit", shippedKernelConfig(), purchase("000000010000"), Tweak(), nullptr,
         "0000008000", "1F0302", 0x1F},
        {"only the first logged amount of the card counts",
         shippedKernelConfig(), purchase("000000009900"), Tweak(),
         logOf({{"5A0822001234567890125F340101", "000000000050"}, {"5A0822001234567890125F340101", "000000000100"}}),
         "0000000000", "1F0302", 0x1F},
        {"the card's logged amount counts after another card's", shippedKernelConfig(), purchase("000000009900"),
         Tweak(),
         logOf({{"5A0822001234567890135F340101", "000000000500"}, {"5A0822001234567890125F340101", "000000000100"}}),
         "0000008000", "1F0302", 0x1F},
        {"a logged amount of another card sequence does not count", shippedKernelConfig(),
         purchase("000000009900"), Tweak(), logOf({{"5A0822001234567890125F340102", "000000000500"}}),
         "0000000000", "1F0302", 0x1F},
        {"a card without sequence number matches any of its PAN", shippedKernelConfig(), purchase("000000009900"),
         noPsn, logOf({{"5A0822001234567890125F340102", "000000000500"}}), "0000008000", "1F0302", 0x1F},
        {"a logged entry of the card without a sequence number is passed over", shippedKernelConfig(),
         purchase("000000009900"), Tweak(),
         logOf({{"5A082200123456789012", "000000000500"}, {"5A0822001234567890125F340101", "000000000050"}}),
         "0000000000", "1F0302", 0x1F},
        {"a logged entry without a card number is passed over", shippedKernelConfig(), purchase("000000009900"),
         Tweak(), logOf({{"5F340101", "000000000500"}, {"5A0822001234567890125F340101", "000000000050"}}),
         "0000000000", "1F0302", 0x1F},
        {"a log that does not parse adds nothing", shippedKernelConfig(), purchase("000000009900"), Tweak(),
         [](int, const ByteVector&, ByteVector& out) {
             // E1 claims 255 bytes with none behind it, so no entry can be walked. The sum stays
             // at the purchase's 9900 and the TVR stays zero.
             out = hex("E1FF");
             return 0;
         },
         "0000000000", "1F0302", 0x1F},
        {"CVM required, no CVM the terminal can do", shippedKernelConfig(), purchase("000000100001"), Tweak(),
         nullptr, "0000808000", "3F0001", 0x01},
        {"CVM required, a list of No CVM alone", shippedKernelConfig(), purchase("000000100001"),
         cardData({{0x8E, "00000000000000001F03"}}), nullptr, "0000808000", "3F0001", 0x01},
        {"CVM required, online PIN", with(shippedKernelConfig(), {{0xDF55, hex("A000")}}), purchase("000000100001"),
         Tweak(), nullptr, "0000048000", "420300", 0x02},
        {"CVM required, signature", with(shippedKernelConfig(), {{0xDF55, hex("6000")}}), purchase("000000100001"),
         Tweak(), nullptr, "0000008000", "1E0300", 0x1E},
        // Signature with bit 20 set: the terminal supports it, so the rule
        // applies; a method it cannot perform fails verification.
        {"CVM required, a signature rule with bit 20 applies and fails",
         with(shippedKernelConfig(), {{0xDF55, hex("C000")}}), purchase("000000100001"),
         cardData({{0x8E, "00000000000000003E030200"}}), nullptr, "0000808000", "3F0001", 0x01},
        {"CVM not required, online PIN passed over for no CVM", shippedKernelConfig(), purchase(),
         cardData({{0x8E, "000000000000000002001F00"}}), nullptr, "0000000000", "1F0002", 0x1F},
        {"CVM list without rules", shippedKernelConfig(), purchase(), cardData({{0x8E, "0000000000000000"}}), nullptr, "2000000000", "3F0000",
         0x3F},
        {"ATM: online PIN without reading the list", with(shippedKernelConfig(), {{0xDF55, hex("0100")}}),
         with(purchase(), {{0x9C, hex("01")}}), Tweak(), nullptr, "0000048000", "020000", 0x02},
        // The sequence number is not compared.
        {"card in the exception file", with(shippedKernelConfig(), {}), purchase(), Tweak(), nullptr,
         "1000000000", "1F0302", 0x1F, {{"2200123456789012FF", "01"}, {hexOf(pan), "07"}}},
        // A PAN padded otherwise is another card.
        {"the PAN with one F more in the exception file", shippedKernelConfig(), purchase(), Tweak(), nullptr,
         "0000000000", "1F0302", 0x1F, {{"2200123456789012FF", "01"}}},
        {"expired application", shippedKernelConfig(), purchase(), cardData({{0x5F24, "251130"}}), nullptr,
         "0040000000", "1F0302", 0x1F},
        {"application not yet effective", shippedKernelConfig(), with(purchase(), {{0x9A, hex("231231")}}), Tweak(),
         nullptr, "0020000000", "1F0302", 0x1F},
        {"different application versions", with(shippedKernelConfig(), {{0x9F09, hex("0002")}}), purchase(),
         Tweak(), nullptr, "0080000000", "1F0302", 0x1F},
        {"cash at a terminal the card allows no cash", shippedKernelConfig(),
         with(purchase(), {{0x9C, hex("01")}}), cardData({{0x9F07, "3D00"}}), nullptr, "0010000000", "1F0302", 0x1F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        // A null ioctl leaves the harness's default in place.
        if (c.ioctl) h.ioctl = c.ioctl;
        h.useCard("mir_p1.json", c.tweak);
        // Cases without entries install no exception file.
        if (!c.exceptionFile.empty()) h.installExceptionFile(c.exceptionFile);
        // Holding at instruction AE stops the payment just before GENERATE AC is sent. The TVR,
        // the CVM results and the outcome bytes are read as the steps before it left them.
        h.hold = holdAt(0xAE);
        pay(h, c.config, c.terminal);
        // If the kernel stopped elsewhere, the message prints DF8129 to show where it went
        // instead.
        ASSERT_EQ(h.state, Mir::S10_WAIT_GAC) << hexOf(h.outValue(0xDF8129));
        EXPECT_EQ(h.dbValue(0x95), hex(c.tvr));
        EXPECT_EQ(h.dbValue(0x9F34), hex(c.cvmResults));
        // Index 3 is byte 4 of DF8129.
        EXPECT_EQ(h.dbValue(0xDF8129)[3], c.cvm);
        // Only the signature case, CVM 1E, must set the receipt bit in byte 5 bit 08; every other
        // case expects it clear.
        EXPECT_EQ(h.dbValue(0xDF8129)[4] & 0x08, c.cvm == 0x1E ? 0x08 : 0x00) << "receipt";
    }
}

TEST(MirProtocol1, ActionAnalysisChoosesTheCryptogram) {
    const Tweak noCda = [](cardsim::EmvProfile& p) { app(p).aip = hex("1880"); };
    const Objects atFloor = purchase("000000010000");  // sets TVR byte 4 bit 80
    struct Case {
        const char* what;
        Objects config;
        Objects terminal;
        Tweak tweak;
        // The P1 byte of GENERATE AC. In the EMV coding, 00 asks for an AAC, 40 for a TC and 80
        // for an ARQC, and 10 adds a combined signature. So 50 is a TC with CDA and 90 an ARQC
        // with CDA.
        std::uint8_t p1;
        bool notPerformed;  // TVR byte 1 bit 80
        std::vector<std::string> labels = {};  // step labels printed in this order
    } cases[] = {
        {"nothing against it: TC with CDA", shippedKernelConfig(), purchase(), Tweak(), 0x50, false},
        {"refund", shippedKernelConfig(), with(purchase(), {{0x9C, hex("20")}}), Tweak(), 0x00, true},
        {"denial code", with(shippedKernelConfig(), {{0xDF8121, hex("0000008000")}}), atFloor, Tweak(), 0x00, true},
        {"online-only terminal, default code",
         with(shippedKernelConfig(), {{0xDF55, hex("2400")}, {0xDF8120, hex("0000008000")}}), atFloor, Tweak(), 0x00,
         true},
        {"online-only terminal, no default code", with(shippedKernelConfig(), {{0xDF55, hex("2400")}}), purchase(),
         Tweak(), 0x50, false},
        {"online code", with(shippedKernelConfig(), {{0xDF8122, hex("0000008000")}}), atFloor, Tweak(), 0x80, true},
        {"online code, offline-only terminal",
         with(shippedKernelConfig(), {{0xDF55, hex("2200")}, {0xDF8122, hex("0000008000")}}), atFloor, Tweak(), 0x90,
         false},
        {"online code, offline-only terminal, card without CDA",
         with(shippedKernelConfig(), {{0xDF55, hex("2200")}, {0xDF8122, hex("0000008000")}}), atFloor, noCda, 0x00,
         true},
        {"card without CDA, offline-only terminal", with(shippedKernelConfig(), {{0xDF55, hex("2200")}}), purchase(),
         noCda, 0x00, true, {"S9b.3", "S9b.6", "S9b.6b", "GAC"}},
        {"card without CDA, nothing against it", shippedKernelConfig(), purchase(), noCda, 0x80, true,
         {"S9b.3", "S9b.6", "S9b.6b", "S9b.6c", "S9b.9 (ARQC)", "GAC"}},
        // Offline data authentication not performed is set before the action
        // codes are read: the absent IAC-Online's default matches it.
        {"card without CDA nor online action code", shippedKernelConfig(), purchase(),
         [noCda](cardsim::EmvProfile& p) {
             // Both tweaks apply to the same profile in this order: first CDA goes, then tag 9F0F.
             noCda(p);
             withoutCardData({0x9F0F})(p);
         },
         0x80, true, {"S9a.3", "S9b.3", "S9b.4", "S9b.9 (ARQC)", "GAC"}},
        {"card without CDA, denial code on offline data authentication not performed",
         with(shippedKernelConfig(), {{0xDF8121, hex("8000000000")}}), purchase(), noCda, 0x00, true,
         {"S9a.3", "S9b.1", "S9b.8", "GAC"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.useCard("mir_p1.json", c.tweak);
        h.hold = holdAt(0xAE);
        std::string out;
        {
            kernel_test::DebugCapture capture;
            pay(h, c.config, c.terminal);
            out = capture.text();
        }
        // An empty string from labelsInOrder means every label was found in the given order.
        EXPECT_EQ(kernel_test::labelsInOrder(kernel_test::writtenLines(out), c.labels), "");
        ASSERT_EQ(h.state, Mir::S10_WAIT_GAC);
        // The last command sent is the held GENERATE AC, and byte 2 of a command is its P1.
        EXPECT_EQ(h.commands.back()[2], c.p1);
        // Cases with notPerformed false expect this bit clear; these include the TC with CDA.
        EXPECT_EQ((h.dbValue(0x95)[0] & 0x80) != 0, c.notPerformed);
    }
}

// The card's own answer with its signature changed so.
enum class Signature { Kept, ByteChanged, LastByteDropped };
// The answer minus its two-byte status word must parse as exactly one object, and that object's
// value is parsed again. Every inner object is re-encoded in order, and only 9F4B, the signed
// dynamic data, is altered, with its length following the new value. Signature::Kept, and any
// answer that fails to parse, come back unchanged.
Bytes changeSignature(const Bytes& rapdu, Signature change) {
    std::vector<cardsim::Tlv> outer, inner;
    // The size check guards the subtraction of the status word, which a shorter answer does not
    // have.
    if (change == Signature::Kept || rapdu.size() < 2 || !cardsim::readTlvs(rapdu.data(), rapdu.size() - 2, outer) ||
        outer.size() != 1) {
        return rapdu;
    }
    // valueBegin counts from the start of the data given to readTlvs, so the inner offsets are
    // taken from body and not from rapdu.
    const std::uint8_t* body = rapdu.data() + outer[0].valueBegin;
    if (!cardsim::readTlvs(body, outer[0].valueLength, inner)) return rapdu;
    Bytes objects;
    for (const cardsim::Tlv& t : inner) {
        Bytes value(body + t.valueBegin, body + t.valueBegin + t.valueLength);
        if (t.tag == 0x9F4B && !value.empty()) {
            // Flipping the lowest bit of the first byte keeps the length. Dropping the last byte
            // leaves a signature one byte shorter than before, which the checks below expect the
            // kernel to refuse without opening it.
            if (change == Signature::ByteChanged) value[0] ^= 0x01;
            else value.pop_back();
        }
        cardsim::append(objects, cardsim::makeTlv(t.tag, value));
    }
    // The template is rebuilt with tag 77 and a recomputed length, and the card's status word is
    // copied after it.
    Bytes out = cardsim::makeTlv(0x77, objects);
    cardsim::append(out, Bytes(rapdu.end() - 2, rapdu.end()));
    return out;
}

TEST(MirProtocol1, GenerateAcAnswerDecidesTheOutcome) {
    // With the online action code on TVR byte 4 bit 80, a purchase at 000000010000 makes the
    // kernel ask for an ARQC.
    const Objects online = with(shippedKernelConfig(), {{0xDF8122, hex("0000008000")}});
    // DF55 2200 is the configuration these cases call an offline-only terminal.
    const Objects offlineOnly = with(shippedKernelConfig(), {{0xDF55, hex("2200")}});
    const Objects refund = with(purchase(), {{0x9C, hex("20")}});
    const Objects denial = with(shippedKernelConfig(), {{0xDF8121, hex("0000008000")}});
    struct Case {
        const char* what;
        Objects config;
        Objects terminal;
        std::string answer;  // "" the card answers
        int status;
        const char* ui;
        const char* odaResults;  // 9F70 in the data record, "" when absent
        // Commands that are not scripted are answered from this profile. The cases that give no
        // answer and use mir_p1_arqc.json expect an ARQC with a signature from it.
        const char* profile = "mir_p1.json";
        // The byte-short scripted answers open with 778191: 4 + 5 + (3 + 127) + 6 = 145 = 0x91
        // bytes. Past 127 bytes, the length takes the two-byte form 81 91.
        Signature signature = Signature::Kept;  // of the card's own answer
        const char* cid = "";                   // 9F27 in the data record, when given
        std::vector<std::string> labels = {};   // step labels printed in this order
        std::vector<std::string> absent = {};   // lines not printed
        const char* tvr = "";                   // 95 in the data record, when given
    } cases[] = {
        {"TC asked, AAC given", shippedKernelConfig(), purchase(), gacAnswer("00"), 2, "0704", ""},
        // No signature to check: offline data authentication was not performed.
        {"TC asked, TC given without signature", shippedKernelConfig(), purchase(), gacAnswer("40"), 2, "0704",
         "0080", "mir_p1.json", Signature::Kept, "", {}, {}, "8000000000"},
        {"TC asked, ARQC given without signature", shippedKernelConfig(), purchase(), gacAnswer("80"), 3, "1B04", ""},
        {"TC asked, ARQC given, offline-only terminal", offlineOnly, purchase(), gacAnswer("80"), 2, "0704", "0080"},
        {"TC asked, reserved type given", shippedKernelConfig(), purchase(), gacAnswer("C0"), 4, "FF08", ""},
        {"TC asked, TC given with a signature a byte shorter than the key", shippedKernelConfig(), purchase(),
         "778191" "9F270140" "9F36020002" "9F4B7F" + std::string(254, '1') + "9F1003010203" "9000", 2, "0704",
         "4000"},
        {"TC asked, ARQC with a good signature, offline-only terminal", offlineOnly, purchase(), "", 1, "0304", "0000",
         "mir_p1_arqc.json", Signature::Kept, "80"},
        {"TC asked, ARQC with a broken signature, offline-only terminal", offlineOnly, purchase(), "", 2, "0704",
         "4000", "mir_p1_arqc.json", Signature::ByteChanged},
        {"TC asked, ARQC with its signature's last byte dropped, offline-only terminal", offlineOnly, purchase(), "",
         2, "0704", "4000", "mir_p1_arqc.json", Signature::LastByteDropped},
        {"ARQC asked, TC given", online, purchase("000000010000"), gacAnswer("40"), 2, "0704", ""},
        {"ARQC asked, ARQC given", online, purchase("000000010000"), gacAnswer("80"), 3, "1B04", ""},
        {"ARQC asked, ARQC given without signature, offline-only terminal",
         with(offlineOnly, {{0xDF8122, hex("0000008000")}}), purchase("000000010000"), gacAnswer("80"), 2, "0704",
         "0080", "mir_p1.json", Signature::Kept, "", {"ARQC. S11.3-5", "S11.6", "S11.7", "S11.7a", "DECLINE"}},
        {"ARQC asked, ARQC with a good signature, offline-only terminal",
         with(offlineOnly, {{0xDF8122, hex("0000008000")}}), purchase("000000010000"), "", 1, "0304", "0000",
         "mir_p1_arqc.json", Signature::Kept, "80", {"ARQC. S11.3-5", "S11.6", "S11.7", "S11.9", "APPROVE"}},
        // The signature of an ARQC goes to the issuer unchecked.
        {"ARQC asked, ARQC with a signature that cannot be right", online, purchase("000000010000"),
         "778191" "9F270180" "9F36020002" "9F4B7F" + std::string(254, '1') + "9F1003010203" "9000", 3, "1B04", "",
         "mir_p1.json", Signature::Kept, "", {"ARQC. S11.3-5", "S11.6", "ONLINE REQUIEST"}},
        {"refund, offline-only terminal", offlineOnly, refund, gacAnswer("00"), 1, "0304", ""},
        {"refund", shippedKernelConfig(), refund, gacAnswer("40"), 3, "1B04", ""},
        // An ATM asks for no AAC on a refund: the type asked decides.
        {"ATM refund, ARQC asked, TC given", with(online, {{0xDF55, hex("0100")}}), refund,
         gacAnswer("40"), 2, "0704", "", "mir_p1.json", Signature::Kept, "", {"ARQC. S11.3-5", "DECLINE"}},
        {"AAC asked, AAC given", denial, purchase("000000010000"), gacAnswer("00"), 2, "0704", ""},
        {"answer without issuer application data", shippedKernelConfig(), purchase(), gacAnswer("40", false), 4,
         "FF07", ""},
        {"answer refused", shippedKernelConfig(), purchase(), "6985", 4, "FF07", ""},
        {"answer holding an object twice", shippedKernelConfig(), purchase(),
         "7711" "9F270140" "9F270140" "9F36020002" "9F1001AA" "9000", 4, "FF07", "", "mir_p1.json", Signature::Kept, "",
         {"S10.1", "Duplicate tag", "PT response parsing error", "S10.2", "END APPLICATION"}},
        // Only a walk through the template that fails says so.
        {"answer with a byte after its template", shippedKernelConfig(), purchase(),
         "770D" "9F270140" "9F36020002" "9F1001AA" "AA" "9000", 4, "FF07", "", "mir_p1.json", Signature::Kept, "",
         {"S10.1", "S10.2", "END APPLICATION"}, {"PT response parsing error"}},
        {"answer of a template longer than the answer", shippedKernelConfig(), purchase(), "7720" "9F270140" "9000",
         4, "FF07", "", "mir_p1.json", Signature::Kept, "", {"S10.1", "S10.2", "END APPLICATION"},
         {"PT response parsing error"}},
        // With its cryptogram the answer is complete but for the repeated object.
        {"answer repeating a record's object", shippedKernelConfig(), purchase(),
         "7722" "5A082200123456789012" "9F270140" "9F36020002" "9F1001AA" "9F26081122334455667788" "9000", 4, "FF07",
         "", "mir_p1.json", Signature::Kept, "",
         {"S10.1", "Duplicate tag", "PT response parsing error", "S10.2", "END APPLICATION"}},
    };
    // Each case gets a fresh harness loaded with the profile it names.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.useCard(c.profile);
        // An empty answer leaves GENERATE AC to the profile.
        if (!c.answer.empty()) h.answer = firstAnswer(0xAE, rapdu(c.answer.c_str()));
        if (c.signature != Signature::Kept) {
            // This replaces any scripted answer: GENERATE AC goes to the simulated card and its
            // answer is rewritten, while every other command gets a default CardAnswer. h and c
            // are captured by reference, which holds because both outlive pay within this
            // iteration.
            h.answer = [&h, &c](const Bytes& cmd) {
                CardAnswer a;
                if (cmd[1] == 0xAE) a.rapdu = changeSignature(h.card->apdu(cmd), c.signature);
                return a;
            };
        }
        // Where memory goes unchecked, opening a short signature reads the
        // byte behind it, which may well be the one dropped: that it is
        // never opened shows only in the debug output.
        std::optional<kernel_test::DebugCapture> capture;
        // The capture starts before pay, and only for the cases that look at the output.
        if (c.signature == Signature::LastByteDropped || !c.labels.empty()) capture.emplace();
        pay(h, c.config, c.terminal);
        EXPECT_EQ(status(h), c.status);
        EXPECT_EQ(uiMessage(h), hex(c.ui));
        EXPECT_EQ(inRecord(h, 0x9F70), hex(c.odaResults));
        // Cases with labels check order and absent lines. The dropped-byte cases carry no labels
        // and take the other branch.
        if (capture && !c.labels.empty()) {
            const std::vector<std::string> lines = kernel_test::writtenLines(capture->text());
            EXPECT_EQ(kernel_test::labelsInOrder(lines, c.labels), "");
            for (const std::string& line : c.absent) {
                EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 0) << line;
            }
        } else if (capture) {
            const std::string out = capture->text();
            // 127 is the signature length left once LastByteDropped has taken a byte. Finding it
            // shows the answer reached the signature check, and the text searched for must not
            // follow it.
            const std::size_t at = out.find("SDA Size = 127");
            ASSERT_NE(at, std::string::npos) << "the signature came to be checked";
            EXPECT_EQ(out.find("RSABUB", at), std::string::npos) << "the ICC key was used on it:\n" << out.substr(at);
        }
        // An empty cid or tvr skips its check, so only the cases that name them test those objects
        // of the data record.
        if (*c.cid) {
            EXPECT_EQ(inRecord(h, 0x9F27), hex(c.cid));
        }
        if (*c.tvr) {
            EXPECT_EQ(inRecord(h, 0x95), hex(c.tvr));
        }
    }
}

// A lost card or a stop while the kernel waits for the card.
TEST(MirProtocol1, LevelOneErrorAsksToTryAgainAndStopEnds) {
    // GET PROCESSING OPTIONS, READ RECORD and GENERATE AC each fail in one run and are stopped in
    // another.
    for (std::uint8_t ins : {0xA8, 0xB2, 0xAE}) {
        // int() makes the trace print the number rather than a character.
        SCOPED_TRACE(int(ins));
        {
            KernelHarness h;
            h.useCard("mir_p1.json");
            h.answer = [ins](const Bytes& c) {
                CardAnswer a;
                // Only commands with this instruction fail; the commands before it get the card's
                // own answers.
                if (c[1] == ins) a.l1Error = 2;
                return a;
            };
            pay(h);
            const Bytes ops = h.outValue(0xDF8129);
            // The checks read bytes 0 and 1, so the size is asserted first to end the case before
            // reading past it.
            ASSERT_EQ(ops.size(), 8u);
            EXPECT_EQ(ops[0], 0x70) << "TRY AGAIN";
            EXPECT_EQ(ops[1], 0x10) << "start B";
            EXPECT_EQ(h.outDiscretionary(0xDF8115), hex("020300000021"));
        }
        {
            KernelHarness h;
            h.useCard("mir_p1.json");
            // The hold leaves the kernel waiting for the answer to this instruction, so STOP
            // arrives in that state.
            h.hold = holdAt(ins);
            pay(h);
            // STOP is posted after pay returns and is handled only once run is called.
            h.post(Tag::Create(tagname::STOP, true));
            h.run();
            EXPECT_EQ(status(h), 4);
            EXPECT_EQ(h.outDiscretionary(0xDF8115), hex("000002000000"));
        }
    }
}

}  // namespace

// A host that calls one step after the records goes on to the steps after
// it, as the kernel itself does: up to GENERATE AC in protocol 1 (the card
// held there), up to the outcome in protocol 2 (after a payment).
TEST(MirProtocol1, EachStepCalledDirectlyGoesOnToTheNext) {
    struct Case {
        const char* what;
        const char* profile;
        std::function<void(Mir&)> step;
    } cases[] = {
        {"risk management", "mir_p1.json", [](Mir& m) { m.mir_terminal_risk_management(); }},
        {"cardholder verification", "mir_p1.json", [](Mir& m) { m.mir_cvm(); }},
        {"CVM required", "mir_p1.json", [](Mir& m) { m.mir_cvm_required(); }},
        {"CVM not required", "mir_p1.json", [](Mir& m) { m.mir_cvm_not_required(); }},
        {"restrictions", "mir_p1.json", [](Mir& m) { m.mir_processing_restrictions(); }},
        {"action analysis", "mir_p1.json", [](Mir& m) { m.mir_kernel_action_analysis(); }},
        {"protocol 2 restrictions", "mir_p2.json", [](Mir& m) { m.mir2_processing_restrictions(); }},
        {"protocol 2 verification", "mir_p2.json", [](Mir& m) { m.mir2_cardholder_verification(); }},
        {"protocol 2 action analysis", "mir_p2.json", [](Mir& m) { m.mir2_kernel_action_analysis(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.useCard(c.profile);
        // The profile's name alone decides which protocol a case follows.
        const bool protocolOne = std::string(c.profile) == "mir_p1.json";
        // Only protocol 1 is held, at GENERATE AC; protocol 2 runs on to its outcome.
        if (protocolOne) h.hold = holdAt(0xAE);
        pay(h);
        // So protocol 1 must have no outcome yet, and protocol 2 must have one.
        ASSERT_EQ(h.outs.empty(), protocolOne);
        // These counts are taken before the direct call, so the checks below measure only what the
        // step adds.
        const std::size_t sent = h.commands.size(), outs = h.outs.size();
        // Emptying 9F34 lets the final check see cardholder verification fill it again; a missing
        // tag is passed over.
        if (Tag* cvm = h.db(0x9F34)) cvm->value.clear();
        h.state = 0;
        c.step(h.mir);
        // run carries the kernel on from whatever the step started.
        h.run();
        if (protocolOne) {
            // Exactly one more command, so the step neither repeats earlier commands nor sends any
            // besides GENERATE AC.
            ASSERT_EQ(h.commands.size(), sent + 1);
            EXPECT_EQ(h.commands.back()[1], 0xAE) << "on to GENERATE AC";
            EXPECT_EQ(h.outs.size(), outs);
        } else {
            EXPECT_EQ(h.outs.size(), outs + 1) << "on to the outcome";
        }
        // The check goes by the case name: names with "restrictions" or "analysis" skip it, and
        // every other case must leave 9F34 filled again.
        if (std::string(c.what).find("restrictions") == std::string::npos &&
            std::string(c.what).find("analysis") == std::string::npos) {
            EXPECT_FALSE(h.dbValue(0x9F34).empty()) << "cardholder verification ran";
        }
    }
}
