// From activation through GET PROCESSING OPTIONS and relay resistance to the
// first READ RECORD, with a simulated Mastercard card or scripted answers.
#include <gtest/gtest.h>

#include <map>

#include "debug_capture.h"
#include "mcl_harness.h"

using namespace mcl_test;

namespace {

// Terminal data for the start tests: amount 000000001000, other amount zero, date, time,
// transaction type 00 and currency 0643.
const Objects kTerminalData = {
    {0x9F02, hex("000000001000")}, {0x9F03, hex("000000000000")}, {0x9A, hex("251214")},
    {0x9F21, hex("101500")},       {0x9C, hex("00")},             {0x5F2A, hex("0643")},
};

// Used as the hold predicate: a READ RECORD (CLA 00, INS B2) is sent and logged but gets no
// answer, so a run stops with the kernel waiting in its read state.
bool isReadRecord(const Bytes& c) { return c.size() >= 2 && c[0] == 0x00 && c[1] == 0xB2; }

// DF8129 status nibble of the last outcome.
int status(KernelHarness& h) {
    // -1 when the last outcome carries no DF8129, so a missing outcome never matches an expected
    // status.
    const Bytes ops = h.outValue(0xDF8129);
    return ops.empty() ? -1 : ops[0] >> 4;
}

Bytes errorIndication(KernelHarness& h) { return h.outDiscretionary(0xDF8115); }

// Builds an FCI with DF name A0000000041010 and an A5 template holding a ten-byte label, priority
// 01 and the given PDOL under 9F38; e.g. "9F0206" ends the template with 9F38 03 9F0206. Lengths
// are written as one byte. The text lives in one static string, so each call overwrites the last
// result and a caller must use it before calling again.
const char* kFciWithPdol(const char* pdol) {
    static std::string s;
    const Bytes p = hex(pdol);
    Bytes a5 = hex("500A4D4153544552434152448701019F38");
    a5.push_back(std::uint8_t(p.size()));
    a5.insert(a5.end(), p.begin(), p.end());
    Bytes v = hex("8407A0000000041010A5");
    v.push_back(std::uint8_t(a5.size()));
    v.insert(v.end(), a5.begin(), a5.end());
    s = hexOf(v);
    return s.c_str();
}

// Wraps hex content as the value of a BF35 object, the form in which makeAct takes the card's FCI.
Tag* bf35(const std::string& content) {
    const Bytes v = hex(content);
    return Tag::Create(tagName(0xBF35), v.data(), std::uint32_t(v.size()), true);
}

// Runs the simulated CDA card up to its first READ RECORD, which is held, so each test sees the
// kernel waiting for that answer with the start's data in place.
struct MclCardRun : ::testing::Test {
    void begin(const Objects& config, const Objects& trd = kTerminalData) {
        h.useCard("mastercard_cda.json");
        h.hold = isReadRecord;
        h.start(h.makeAct(h.fciOfSelectedCard(), config, trd));
        h.run();
    }
    KernelHarness h;
};

TEST_F(MclCardRun, RelayResistanceWorkedExampleReachesTheFirstReadRecord) {
    // Every card answer takes 9000 µs, the figure the processing time below is derived from.
    h.defaultTimeTakenUs = 9000;
    // DF811B 10 turns relay resistance on (with 00 the next test sends no relay resistance
    // command), and DF811F 08 gives the terminal CDA.
    begin({{0xDF811B, hex("10")}, {0xDF811F, hex("08")}, {0x9F1A, hex("0643")}});
    ASSERT_EQ(h.commands.size(), 3u);
    EXPECT_EQ(hexOf(h.commands[0]), "80A80000048302064300");
    EXPECT_EQ(hexOf(h.commands[1]), "80EA000004" + hexOf(h.dbValue(0xDF8301)) + "00");
    EXPECT_EQ(h.dbValue(0xDF8301), h.dbValue(0x9F37));
    // EMV mode skips the mag-stripe record 08 01 01 00: SFI 2, record 1.
    EXPECT_EQ(hexOf(h.commands[2]), "00B2011400");
    EXPECT_EQ(h.state, Mcl::S4_WAIT_EMV_READ_RECORD);
    // The AFL after the GPO, without its dropped mag-stripe entry: SFI 2 records 1-2 and SFI 3
    // records 1-3. The first READ RECORD's P2 14 is SFI 2 shifted left three bits, plus 4.
    EXPECT_EQ(hexOf(h.mcl.lists[Mcl::ACTIVE_AFL]), "1001020218010300");
    EXPECT_EQ(hexOf(h.dbValue(0x82)), "1981");
    EXPECT_EQ(hexOf(h.dbValue(0xDF8303)), "0010");
    EXPECT_EQ(hexOf(h.dbValue(0xDF8304)), "0030");
    EXPECT_EQ(hexOf(h.dbValue(0xDF8305)), "0010");
    EXPECT_EQ(hexOf(h.dbValue(0xDF8306)), "0038");  // 90 - 18 - 16 = 56
    // No retry was needed: the counter is 01 or 02 when slow answers force retries (see kRrCases).
    EXPECT_EQ(hexOf(h.dbValue(0xDF8307)), "00");
    // Last TVR byte 02 marks relay resistance performed; without relay resistance the next test
    // sees 01.
    EXPECT_EQ(hexOf(h.dbValue(0x95)), "0000000002");
    // CDA is chosen because DF811F 08 puts it in the terminal's capabilities; without it odaStatus
    // stays 00.
    EXPECT_EQ(h.mcl.odaStatus, 0x80);
    // Compare 0x40 while a GET DATA for a tag to read is outstanding.
    EXPECT_EQ(h.mcl.nextCmd, 0x00);
    // Pointer equality: the limit chosen is DF8124 itself, the one used without on-device
    // verification.
    EXPECT_EQ(h.mcl.readerContactlessTransactionLimit, h.db(0xDF8124));
    // The trace logs each command's CLA and INS, then 'R','A' once its answer arrives; the held
    // READ RECORD has no answer yet.
    EXPECT_EQ(h.trace, (Bytes{0x80, 0xA8, 'R', 'A', 0x80, 0xEA, 'R', 'A', 0x00, 0xB2}));
    EXPECT_TRUE(h.outs.empty());

    // An empty record answer while the next READ RECORD is in flight: the
    // kernel waits for that answer, then ends with PARSING ERROR.
    h.hold = nullptr;
    h.post(Tag::Create(tagname::RA, hex("9000"), true));
    h.run();
    EXPECT_EQ(h.state, 0);
    EXPECT_EQ(status(h), 4);
    EXPECT_EQ(errorIndication(h).at(1), 0x04);
}

TEST_F(MclCardRun, WithoutRelayResistanceTheTvrSaysNotPerformed) {
    begin({{0xDF811B, hex("00")}});
    // Only the GPO and the first READ RECORD: no relay resistance command goes out.
    ASSERT_EQ(h.commands.size(), 2u);
    EXPECT_EQ(hexOf(h.commands[1]), "00B2011400");
    EXPECT_EQ(hexOf(h.dbValue(0x95)), "8000000001");  // no CDA in 9F33: ODA not performed
    EXPECT_EQ(h.mcl.odaStatus, 0x00);
}

// Each case stops the kernel in one start state. Every one ends with status 4 and the same error
// bytes, and only the case past the GPO answer (SR1) already holds DF810C in its discretionary
// data.
TEST_F(MclCardRun, StopInEveryStartStateEndsWithL3Stop) {
    struct Case {
        const char* what;
        std::function<void(KernelHarness&)> setup;
        int stateBeforeStop;
    } cases[] = {
        {"S1", [](KernelHarness& k) { k.start(k.makeAct(k.fciOfSelectedCard(), {}, kTerminalData)); },
         Mcl::S1_IDLE},
        {"S3", [](KernelHarness& k) {
             // Every command is held, so the GPO stays unanswered.
             k.hold = [](const Bytes&) { return true; };
             k.start(k.makeAct(k.fciOfSelectedCard(), {}, kTerminalData));
             k.run();
         },
         Mcl::S3_WAIT_GPO},
        {"SR1", [](KernelHarness& k) {
             // Only the relay resistance command (INS EA) is held, with relay resistance on.
             k.hold = [](const Bytes& c) { return c[1] == 0xEA; };
             k.start(k.makeAct(k.fciOfSelectedCard(), {{0xDF811B, hex("10")}}, kTerminalData));
             k.run();
         },
         Mcl::SR1_WAIT_RRP},
        {"S2", [](KernelHarness& k) {
             // The PDOL asks for 9F02, which the terminal data holds empty and no terminal
             // callback supplies, so the kernel waits in S2.
             k.start(k.makeAct(bf35(kFciWithPdol("9F0206")), {}, {{0x9F02, {}}}));
             k.run();
         },
         Mcl::S2_WAIT_PDOL_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness k;
        k.useCard("mastercard_cda.json");
        c.setup(k);
        EXPECT_EQ(k.state, c.stateBeforeStop);
        // S1 gets its ACT from the queue: the STOP comes first.
        if (c.stateBeforeStop == Mcl::S1_IDLE) k.mcl.dispatch(k.state, Tag::Create(tagname::STOP, true));
        else k.post(Tag::Create(tagname::STOP, true));
        k.run();
        EXPECT_EQ(k.state, 0);
        EXPECT_EQ(status(k), 4);
        EXPECT_EQ(hexOf(errorIndication(k)), "0000020000FF");
        // The discretionary data is full only once the GPO has been answered; before that, only
        // DF8115 goes out (see the S2 time-out test).
        const bool full = c.stateBeforeStop == Mcl::SR1_WAIT_RRP;
        EXPECT_EQ(!k.outDiscretionary(0xDF810C).empty(), full);
    }
}

// ---- scripted cards ----

// Answers commands by instruction byte; unanswered instructions stay open.
struct Script {
    // Queued answers per instruction byte.
    std::map<std::uint8_t, std::vector<CardAnswer>> byIns;
    CardAnswer operator()(const Bytes& c) {
        auto it = byIns.find(c[1]);
        // An instruction with no queue gets status bytes 6D00.
        if (it == byIns.end() || it->second.empty()) return CardAnswer{hex("6D00")};
        CardAnswer a = it->second.front();
        // The last queued answer is never removed, so it answers every later command with that
        // instruction. This lets one slow answer serve all three tries in "three slow answers".
        if (it->second.size() > 1) it->second.erase(it->second.begin());
        return a;
    }
};

// The PDOL asks for 9F02 (6 bytes) and 9F66 (4). 9F02 is held empty, so a DEK asks the terminal
// for it, the DET fills it, and only then does the GPO follow.
TEST(MclStartStates, MissingPdolDataIsAskedFromTheTerminalThenSent) {
    KernelHarness h;
    Script card;
    // Format 2: AIP 1980 and an AFL of 10 01 01 00, 18 01 02 00.
    card.byIns[0xA8] = {CardAnswer{hex("770E8202198094081001010018010200" "9000")}};
    h.answer = std::ref(card);
    h.hold = isReadRecord;
    h.terminal = [](Tag* dek) {
        EXPECT_EQ(hexOf(dek->Find(tagName(0xDF8106))->value), "9F02");
        // The DET's 9F02 of 000000001500 is what reaches the GPO.
        const Bytes v = hex("9F0206000000001500");
        return Tag::Create(tagname::DET, v.data(), std::uint32_t(v.size()), true);
    };
    h.start(h.makeAct(bf35(kFciWithPdol("9F02069F6604")), {}, {{0x9F02, {}}, {0x9A, hex("251214")}}));
    h.run();
    ASSERT_EQ(h.deks.size(), 1u);
    ASSERT_GE(h.commands.size(), 1u);
    // 9F66 is not held at all: zeros, asked from nobody. The 00-length entry adds nothing.
    EXPECT_EQ(hexOf(h.commands[0]), "80A800000C830A0000000015000000000000");
    // DF8111 holds the same data as the GPO's data field, without CLA, INS, P1, P2 and Lc.
    EXPECT_EQ(hexOf(h.dbValue(0xDF8111)), "830A00000000150000000000");
    // DK before DT: the DEK was sent and the DET received before the GPO.
    EXPECT_EQ(hexOf(h.trace).substr(0, 8), hexOf(Bytes{'D', 'K', 'D', 'T'}));

    // An entry held empty that the terminal may not send (9F36, the card's
    // counter) is asked from nobody: GET PROCESSING OPTIONS goes at once.
    KernelHarness held;
    Script again;
    again.byIns[0xA8] = {CardAnswer{hex("770E8202198094081001010018010200" "9000")}};
    held.answer = std::ref(again);
    held.hold = isReadRecord;
    // 9F36 is held empty through the configuration, and the terminal data does not list it.
    held.start(held.makeAct(bf35(kFciWithPdol("9F3602")), {{0x9F36, {}}}, {{0x9A, hex("251214")}}));
    held.run();
    EXPECT_TRUE(held.deks.empty());
    ASSERT_GE(held.commands.size(), 1u);
    // The two zero bytes after 83 02 stand for 9F36.
    EXPECT_EQ(hexOf(held.commands[0]), "80A80000048302000000");
}

// GET PROCESSING OPTIONS carries at most 255 bytes: PDOL data that would
// need more end the transaction before anything is sent.
TEST(MclStartStates, PdolDataACommandCannotCarryEndsTheTransaction) {
    // An FC (252) PDOL entry makes 83 81 FC plus 252 bytes, 255 in all, so Lc is FF; FD (253)
    // would need 256.
    struct Case {
        const char* pdol;
        bool sent;
    } cases[] = {{"9F7CFC", true}, {"9F7CFD", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pdol);
        KernelHarness h;
        h.hold = [](const Bytes&) { return true; };
        h.start(h.makeAct(bf35(kFciWithPdol(c.pdol)), {}, {{0x9A, hex("251214")}}));
        h.run();
        if (c.sent) {
            ASSERT_EQ(h.commands.size(), 1u);
            // Header, Lc FF, then 83 with the two-byte length 81 FC.
            EXPECT_EQ(hexOf(h.commands[0]).substr(0, 16), "80A80000FF8381FC");
        } else {
            EXPECT_TRUE(h.commands.empty());
            EXPECT_EQ(h.state, 0);
            EXPECT_EQ(hexOf(h.outDiscretionary(0xDF8115)).substr(0, 4), "0006");
        }
    }
}

// The first run leaves the kernel in S2, as no terminal callback answers the DEK; the second run,
// given 5000, lets the 0x0032 time-out of DF8127 fire.
TEST(MclStartStates, TerminalSilenceInS2EndsWithTimeOutAfterDF8127) {
    KernelHarness h;
    h.start(h.makeAct(bf35(kFciWithPdol("9F0206")), {{0xDF8127, hex("0032")}}, {{0x9F02, {}}}));
    h.run();
    EXPECT_EQ(h.state, Mcl::S2_WAIT_PDOL_DATA);
    h.run(5000);
    EXPECT_EQ(h.state, 0);
    EXPECT_EQ(status(h), 4);
    EXPECT_EQ(hexOf(errorIndication(h)), "0000010000FF");
    // Only DF8115 in the discretionary data before the GPO answer.
    EXPECT_EQ(h.lastOut()->Find(tagName(0xFF8106))->children.size(), 1u);
}

TEST(MclStartStates, DetThatLeavesPdolDataMissingStillTimesOut) {
    KernelHarness h;
    // The terminal answers each DEK with an empty DET.
    h.terminal = [](Tag*) { return Tag::Create(tagname::DET, true); };
    h.start(h.makeAct(bf35(kFciWithPdol("9F0206")), {{0xDF8127, hex("0032")}}, {{0x9F02, {}}}));
    h.run(5000);
    EXPECT_EQ(h.state, 0);
    EXPECT_EQ(hexOf(errorIndication(h)), "0000010000FF");
    // 9F02 never arrived, so no GPO was sent.
    EXPECT_TRUE(h.commands.empty());
}

// One GPO answer from the card and what it leads to.
struct GpoCase {
    const char* what;
    CardAnswer answer;
    const char* df811b;
    int endState;           // 0: ended, else the state after the answer
    const char* outcome;    // DF8129 when ended
    const char* errors;     // DF8115 when ended
    const char* activeAfl;  // when not ended
    const char* limit;      // the contactless limit chosen, when not ended
    const char* labels;     // the steps' labels of S3, in order
    // Put into the configuration, so these objects are in the database before the GPO answer.
    Objects held = {};      // in the database before the answer
};

// Limits the terminal sets apart: without and with on-device verification.
const char* const kLimitNoOnDeviceCvm = "000000001000";
// The limits go into DF8124 and DF8125. The rows show that DF8125 is chosen only when the AIP's
// first byte has 0x02 (1A rather than 19) and DF811B also has 0x20.
const char* const kLimitOnDeviceCvm = "000000005000";

// Format 1 is 80 0A, the AIP and an eight-byte AFL. In EMV mode a first AFL entry of exactly 08 01
// 01 00 (SFI 1, record 1) is dropped, leaving 10 01 03 00; it stays when DF811B has 0x80 or the
// entry differs, as 08 01 01 01 does. An 82 or 94 already held with a value ends the transaction,
// while one held empty does not. A value that is not the AIP plus whole AFL entries also ends it,
// as do bytes after the template.
const GpoCase kGpoCases[] = {
    {"format 1, EMV mode skips the mag-stripe entry", {hex("800A1980080101001001030090" "00")}, "00",
     Mcl::S4_WAIT_EMV_READ_RECORD, "", "", "10010300", kLimitNoOnDeviceCvm,
     "S3.8 S3.10 S3.13 S3.15 S3.16 S3.30 S3.32 S3.35 S3.60 S3.65"},
    {"format 1, mag-stripe not supported keeps both entries", {hex("800A19800801010010010300" "9000")}, "80",
     Mcl::S4_WAIT_EMV_READ_RECORD, "", "", "0801010010010300", kLimitNoOnDeviceCvm,
     "S3.8 S3.10 S3.13 S3.15 S3.16 S3.30 S3.31 S3.35 S3.60 S3.65"},
    {"on-device verification on card and terminal", {hex("800A1A800801010010010300" "9000")}, "20",
     Mcl::S4_WAIT_EMV_READ_RECORD, "", "", "10010300", kLimitOnDeviceCvm,
     "S3.8 S3.10 S3.13 S3.15 S3.16 S3.30 S3.32 S3.34 S3.60 S3.65"},
    {"on-device verification on the card only", {hex("800A1A800801010010010300" "9000")}, "00",
     Mcl::S4_WAIT_EMV_READ_RECORD, "", "", "10010300", kLimitNoOnDeviceCvm,
     "S3.8 S3.10 S3.13 S3.15 S3.16 S3.30 S3.32 S3.35 S3.60 S3.65"},
    {"on-device verification on the terminal only", {hex("800A19800801010010010300" "9000")}, "20",
     Mcl::S4_WAIT_EMV_READ_RECORD, "", "", "10010300", kLimitNoOnDeviceCvm,
     "S3.8 S3.10 S3.13 S3.15 S3.16 S3.30 S3.32 S3.35 S3.60 S3.65"},
    {"a first entry 08 01 01 01 is kept", {hex("800A19800801010110010300" "9000")}, "00",
     Mcl::S4_WAIT_EMV_READ_RECORD, "", "", "0801010110010300", kLimitNoOnDeviceCvm,
     "S3.8 S3.10 S3.13 S3.15 S3.16 S3.30 S3.31 S3.35 S3.60 S3.65"},
    {"format 1 while 82 is held", {hex("800A19800801010010010300" "9000")}, "00", 0, "40F0F0F090F0FF00",
     "0004000000" "1C", "", "", "S3.8 S3.10 S3.11", {{0x82, hex("1980")}}},
    {"format 1 while 94 is held", {hex("800A19800801010010010300" "9000")}, "00", 0, "40F0F0F090F0FF00",
     "0004000000" "1C", "", "", "S3.8 S3.10 S3.11", {{0x94, hex("10010300")}}},
    {"format 1 while 82 and 94 are held empty", {hex("800A19800801010010010300" "9000")}, "00",
     Mcl::S4_WAIT_EMV_READ_RECORD, "", "", "10010300", kLimitNoOnDeviceCvm,
     "S3.8 S3.10 S3.13 S3.15 S3.16 S3.30 S3.32 S3.35 S3.60 S3.65", {{0x82, {}}, {0x94, {}}}},
    {"format 1 with 7 value bytes", {hex("8007198008010100019000")}, "00", 0, "40F0F0F090F0FF00",
     "0004000000" "1C", "", "", "S3.8 S3.10 S3.11"},
    {"format 1 with the AIP alone", {hex("80021980" "9000")}, "00", 0, "40F0F0F090F0FF00", "0004000000" "1C", "", "",
     "S3.8 S3.10 S3.11"},
    {"format 1 with filler after it", {hex("800619800801010000" "9000")}, "00", 0, "40F0F0F090F0FF00",
     "0004000000" "1C", "", "", "S3.8 S3.10 S3.11"},
    {"neither 77 nor 80", {hex("7006820219809000")}, "00", 0, "40F0F0F090F0FF00", "00040000001C", "", "",
     "S3.8 S3.10 S3.11"},
    {"empty body", {hex("9000")}, "00", 0, "40F0F0F090F0FF00", "00040000001C", "", "", "S3.8 S3.10"},
    {"94 missing", {hex("770482021980" "9000")}, "00", 0, "40F0F0F090F0FF00", "00010000001C", "", "",
     "S3.8 S3.10 S3.13"},
    {"status bytes", {hex("6985")}, "00", 0, "5020F0F010F0FF00", "0003006985FF", "", "", "S3.8 S3.9.1"},
    {"level-1 time-out", {Bytes{}, 1}, "00", 0, "7010F0F010F0FF00", "0100000000FF", "", "", "S3.5"},
    {"EMV mode off and mag-stripe unsupported", {hex("770E8202190094080801010010010300" "9000")}, "C0", 0,
     "40F0F0F090F0FF00", "00070000001C", "", "", "S3.8 S3.10 S3.13 S3.15 S3.17 S3.18"},
    {"mag-stripe mode reads the first entry", {hex("770E8202190094080801010010010300" "9000")}, "00",
     Mcl::S7_WAIT_MS_READ_RECORD, "", "", "08010100", kLimitNoOnDeviceCvm,
     "S3.8 S3.10 S3.13 S3.15 S3.16 S3.17 S3.70 S3.72 S3.73 S3.76 S3.77"},
    {"mag-stripe mode with on-device verification", {hex("770E82021A0094080801010010010300" "9000")}, "20",
     Mcl::S7_WAIT_MS_READ_RECORD, "", "", "08010100", kLimitOnDeviceCvm,
     "S3.8 S3.10 S3.13 S3.15 S3.16 S3.17 S3.70 S3.72 S3.73 S3.76 S3.77"},
};

// Rows that reach a read state also check the active AFL and the chosen limit. AIP 1900, with no
// 0x80 in its second byte, takes mag-stripe mode under DF811B 00, keeping only the 08 01 01 00
// entry, and ends the transaction under C0.
TEST(MclStartStates, GpoAnswersChooseTheModeOrEndTheTransaction) {
    for (const GpoCase& c : kGpoCases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        Script card;
        card.byIns[0xA8] = {c.answer};
        h.answer = std::ref(card);
        h.hold = isReadRecord;
        // Captures the kernel's debug print so that only the S3 step labels are compared.
        kernel_test::DebugCapture capture;
        Objects config = {{0xDF811B, hex(c.df811b)},
                          {0xDF8124, hex(kLimitNoOnDeviceCvm)},
                          {0xDF8125, hex(kLimitOnDeviceCvm)}};
        config.insert(config.end(), c.held.begin(), c.held.end());
        h.start(h.makeAct(bf35(kFciWithPdol("")), config, kTerminalData));
        h.run();
        EXPECT_EQ(stateLabels(capture.text(), "S3."), c.labels);
        EXPECT_EQ(h.state, c.endState);
        if (c.endState == 0) {
            EXPECT_EQ(hexOf(h.outValue(0xDF8129)), c.outcome);
            EXPECT_EQ(hexOf(errorIndication(h)), c.errors);
            // Every row runs, whether or not an outcome came.
            EXPECT_NE(h.lastOut(), nullptr);
            if (h.lastOut() != nullptr) {
                // The GPO answer was not accepted, so the discretionary data holds only DF8115.
                EXPECT_EQ(h.lastOut()->Find(tagName(0xFF8106))->children.size(), 1u);
            }
        } else {
            EXPECT_EQ(hexOf(h.mcl.lists[Mcl::ACTIVE_AFL]), c.activeAfl);
            // The last command is the held READ RECORD of the active AFL.
            EXPECT_TRUE(isReadRecord(h.commands.back()));
            ASSERT_NE(h.mcl.readerContactlessTransactionLimit, nullptr);
            EXPECT_EQ(hexOf(h.mcl.readerContactlessTransactionLimit->value), c.limit);
        }
    }
}

struct RrCase {
    const char* what;
    std::vector<CardAnswer> answers;  // to each EXCHANGE RELAY RESISTANCE DATA
    int endState;
    const char* errors;               // DF8115 when ended
    const char* tvr;                  // when going on
    const char* counter;              // DF8307 when going on
};

// A relay resistance answer with no level-1 error, taking us microseconds; the 9000 default
// matches the worked example.
CardAnswer rr(const char* body, std::int32_t us = 9000) { return CardAnswer{hex(body), 0, us}; }

// The template is 80 with length 0A (or 81 0A): a four-byte number and three two-byte values, then
// 90 00. Any other length or tag is a parsing error. With 9000 µs the processing time is 90 - 18 -
// 16 = 56, so a card minimum of 0100 (256) makes it too fast and ends the transaction. With 20000
// µs it is 200 - 18 - 16 = 166, past the maximum 0030 (48), so the command is retried, at most
// twice as the counter shows.
const RrCase kRrCases[] = {
    {"short form, 14 bytes", {rr("800A0102030400100030001090" "00")}, Mcl::S4_WAIT_EMV_READ_RECORD, "",
     "0000000002", "00"},
    {"long form, 15 bytes", {rr("80810A0102030400100030001090" "00")}, Mcl::S4_WAIT_EMV_READ_RECORD, "",
     "0000000002", "00"},
    {"short form cut to 12 bytes", {rr("800A01020304001000309000")}, 0, "00040000001C", "", ""},
    {"short form cut to 13 bytes", {rr("800A0102030400100030009000")}, 0, "00040000001C", "", ""},
    {"long form of another length, 15 bytes", {rr("80810B0102030400100030001090" "00")}, 0, "00040000001C", "", ""},
    {"long form cut to 13 bytes", {rr("80810A01020304001000309000")}, 0, "00040000001C", "", ""},
    {"long form cut to 14 bytes", {rr("80810A0102030400100030009000")}, 0, "00040000001C", "", ""},
    {"longer than the template", {rr("800A010203040010003000100090" "00")}, 0, "00040000001C", "", ""},
    {"wrong template", {rr("770A0102030400100030001090" "00")}, 0, "00040000001C", "", ""},
    {"status bytes", {rr("6A82")}, 0, "0003006A821C", "", ""},
    {"too fast for the card's minimum", {rr("800A0102030401000300001090" "00")}, 0, "00060000001C", "", ""},
    {"three slow answers", {rr("800A0102030400100030001090" "00", 20000)}, Mcl::S4_WAIT_EMV_READ_RECORD, "",
     "0000000006", "02"},
    {"slow then in time", {rr("800A0102030400100030001090" "00", 20000), rr("800A0102030400100030001090" "00")},
     Mcl::S4_WAIT_EMV_READ_RECORD, "", "0000000002", "01"},
    {"transmission times far apart", {rr("800A0102030400100030000490" "00")}, Mcl::S4_WAIT_EMV_READ_RECORD, "",
     "000000000A", "00"},
    // Minimum 16, maximum 400: processing times of 316 and 317 stand 300 and
    // 301 above the minimum; only the second is past the accuracy threshold
    // (012C).
    {"processing time at the accuracy threshold", {rr("800A0102030400100190001090" "00", 35000)},
     Mcl::S4_WAIT_EMV_READ_RECORD, "", "0000000002", "00"},
    {"processing time past the accuracy threshold", {rr("800A0102030400100190001090" "00", 35100)},
     Mcl::S4_WAIT_EMV_READ_RECORD, "", "000000000A", "00"},
};

TEST(MclRelayResistance, AnswersAreMeasuredCheckedAndRetried) {
    for (const RrCase& c : kRrCases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        Script card;
        card.byIns[0xA8] = {CardAnswer{hex("770E8202198194081001010018010200" "9000")}};
        card.byIns[0xEA] = c.answers;
        h.answer = std::ref(card);
        h.hold = isReadRecord;
        h.start(h.makeAct(bf35(kFciWithPdol("")), {{0xDF811B, hex("10")}, {0xDF811F, hex("08")}}, kTerminalData));
        h.run();
        EXPECT_EQ(h.state, c.endState);
        if (c.endState == 0) {
            // The status bytes land in DF8115 bytes 4-5 with L2 STATUS BYTES.
            EXPECT_EQ(hexOf(errorIndication(h)), c.errors);
            // DF0B, the exchange trace, is in the discretionary data once the GPO has been
            // answered.
            EXPECT_FALSE(h.outDiscretionary(0xDF0B).empty());
            // Message 1C, then status 00, on every ending row.
            EXPECT_EQ(hexOf(h.outValue(0xDF8116)).substr(0, 4), "1C00");
        } else {
            EXPECT_EQ(hexOf(h.dbValue(0x95)), c.tvr);
            EXPECT_EQ(hexOf(h.dbValue(0xDF8307)), c.counter);
        }
    }
}

TEST(MclRelayResistance, TooFastUsesTheMessageHoldTime) {
    KernelHarness h;
    Script card;
    card.byIns[0xA8] = {CardAnswer{hex("770E8202198194081001010018010200" "9000")}};
    card.byIns[0xEA] = {rr("800A0102030401000300001090" "00")};
    h.answer = std::ref(card);
    // DF812D 000020 is the message hold time: it shows in DF8116 right after message 1C and status
    // 00.
    h.start(h.makeAct(bf35(kFciWithPdol("")), {{0xDF811B, hex("10")}, {0xDF812D, hex("000020")}}, kTerminalData));
    h.run();
    EXPECT_EQ(hexOf(h.outValue(0xDF8116)).substr(0, 10), "1C00000020");
}

TEST(MclRelayResistance, LevelOneErrorIsACommunicationError) {
    KernelHarness h;
    Script card;
    card.byIns[0xA8] = {CardAnswer{hex("770E8202198194081001010018010200" "9000")}};
    card.byIns[0xEA] = {CardAnswer{Bytes{}, 2}};
    h.answer = std::ref(card);
    h.start(h.makeAct(bf35(kFciWithPdol("")), {{0xDF811B, hex("10")}}, kTerminalData));
    h.run();
    EXPECT_EQ(h.state, 0);
    EXPECT_EQ(hexOf(h.outValue(0xDF8129)), "4010F0F050F0FF00");
    // Byte 1 of DF8115 carries the level-1 error 02 and its last byte the message 21, which DF8116
    // repeats.
    EXPECT_EQ(hexOf(errorIndication(h)), "020000000021");
    EXPECT_EQ(hexOf(h.outValue(0xDF8116)).substr(0, 10), "2102000000");
}

// Each entry of randomLengths is the length given to one request for random bytes, in order: at
// the start, for relay resistance, and for its retry, which the 20000 µs answer forces. Judging by
// the commands counted, -1 entries let a request pass; a wrong length stops the kernel before its
// next command.
TEST(MclRandomBytes, WrongLengthEndsWithATerminalDataErrorAndNoCommand) {
    struct Case {
        const char* what;
        std::vector<int> lengths;
        std::size_t commandsSent;
    } cases[] = {
        {"none at the start", {0}, 0},
        {"three at the start", {3}, 0},
        {"five at the start", {5}, 0},
        {"none for relay resistance", {-1, 0}, 1},
        {"short for a relay resistance retry", {-1, -1, 2}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        Script card;
        card.byIns[0xA8] = {CardAnswer{hex("770E8202198194081001010018010200" "9000")}};
        card.byIns[0xEA] = {rr("800A0102030400100030001090" "00", 20000)};
        h.answer = std::ref(card);
        h.randomLengths = c.lengths;
        h.start(h.makeAct(bf35(kFciWithPdol("")), {{0xDF811B, hex("10")}}, kTerminalData));
        h.run();
        EXPECT_EQ(h.state, 0);
        EXPECT_EQ(h.commands.size(), c.commandsSent);
        EXPECT_EQ(status(h), 4);
        EXPECT_EQ(errorIndication(h).at(1), 0x0F);
    }
}

TEST(MclStartStates, ActivationWithoutUsableFciSelectsNext) {
    struct Case {
        const char* what;
        const char* fci;  // null: no BF35 at all
        const char* errors;
    } cases[] = {
        {"no FCI", nullptr, "0004000000FF"},
        {"refused FCI", "8407A0000000041010A50487020101", "0004000000FF"},
        {"no DF name", "A503870101", "0001000000FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        // An FCI that is missing, whose template the kernel refuses, or that lacks its DF name
        // ends with the same outcome and no command; only the error bytes differ.
        h.start(h.makeAct(c.fci != nullptr ? bf35(c.fci) : nullptr, {}, kTerminalData));
        h.run();
        EXPECT_EQ(h.state, 0);
        EXPECT_EQ(hexOf(h.outValue(0xDF8129)), "5020F0F010F0FF00");
        EXPECT_EQ(hexOf(errorIndication(h)), c.errors);
        EXPECT_TRUE(h.commands.empty());
    }
}

TEST(MclStartStates, LanguageClockAndFieldOffFromCardAndTerminal) {
    KernelHarness h;
    // Everything is held, so the run stops at the GPO with the start's values in place.
    h.hold = [](const Bytes&) { return true; };
    // An FCI with a four-byte 5F2D language preference and proprietary data BF0C holding 9F5D, and
    // no PDOL.
    Bytes a5 = hex("5F2D04656E7275BF0C069F5D03000400");
    Bytes v = hex("8407A0000000041010A5");
    v.push_back(std::uint8_t(a5.size()));
    v.insert(v.end(), a5.begin(), a5.end());
    h.start(h.makeAct(Tag::Create(tagName(0xBF35), v.data(), std::uint32_t(v.size()), true), {}, {}));
    h.run();
    // DF8116 bytes 6 to 13 carry the language preference, padded with zero bytes to eight.
    EXPECT_EQ(hexOf(h.dbValue(0xDF8116)).substr(10, 16), "656E727500000000");
    EXPECT_EQ(hexOf(h.dbValue(0xDF8129)).substr(12, 2), "0D");
    // The harness clock: 2025-12-14 08:13:20 UTC.
    EXPECT_EQ(hexOf(h.dbValue(0x9A)), "251214");
    EXPECT_EQ(hexOf(h.dbValue(0x9F21)), "081320");
    // Terminal capabilities and CVM results start as zeros.
    EXPECT_EQ(hexOf(h.dbValue(0x9F33)), "000000");
    EXPECT_EQ(hexOf(h.dbValue(0x9F34)), "000000");
    EXPECT_EQ(h.mcl.acType, 0x40);
}

TEST(MclStartStates, ActivationTakesOverOnlyWhatTheTerminalMaySet) {
    KernelHarness h;
    h.hold = [](const Bytes&) { return true; };
    // 9F02 may come with the activation; 82 is card data and DF8117
    // configuration; DF7F is unknown and not held; DF7E is unknown and held.
    h.start(h.makeAct(bf35(kFciWithPdol("")), {{0xDF7E, hex("01")}},
                      {{0x9F02, hex("000000002000")},
                       {0x82, hex("1980")},
                       {0xDF8117, hex("60")},
                       {0xDF7F, hex("01")},
                       {0xDF7E, hex("02")}}));
    h.run();
    EXPECT_EQ(hexOf(h.dbValue(0x9F02)), "000000002000");
    EXPECT_EQ(h.db(0x82), nullptr);
    // The terminal's 60 is not taken: DF8117 keeps 00.
    EXPECT_EQ(hexOf(h.dbValue(0xDF8117)), "00");
    EXPECT_EQ(h.db(0xDF7F), nullptr);
    // For a tag the kernel does not know, the activation may replace a value already held: 02 wins
    // over the configured 01.
    EXPECT_EQ(hexOf(h.dbValue(0xDF7E)), "02");
}

TEST(MclStartStates, TagsToReadAreAnsweredFromTheDatabaseOrReadWithGetData) {
    KernelHarness h;
    Script card;
    card.byIns[0xA8] = {CardAnswer{hex("770E8202198094081001010018010200" "9000")}};
    h.answer = std::ref(card);
    // GET DATA and READ RECORD are held, so the run stops at the first GET DATA.
    h.hold = [](const Bytes& c) { return c[1] == 0xCA || c[1] == 0xB2; };
    Objects trd = kTerminalData;
    trd.push_back({0xDF8112, hex("9F50" "9F02")});
    h.start(h.makeAct(bf35(kFciWithPdol("")), {}, trd));
    h.run();
    // GET DATA for 9F50, the first tag to read, which the database does not hold.
    EXPECT_EQ(hexOf(h.commands.back()), "80CA9F5000");
    EXPECT_EQ(h.state, Mcl::S5_WAIT_GET_DATA);
    EXPECT_EQ(h.mcl.activeTag, tagName(0x9F50));
    // 0x40 while the GET DATA is outstanding; the relay resistance example, with none, shows 00.
    EXPECT_EQ(h.mcl.nextCmd, 0x40);
    // 9F02 was held with a value: sent to the terminal at once.
    ASSERT_EQ(h.deks.size(), 1u);
    EXPECT_EQ(hexOf(h.deks[0]->Find(tagName(0xFF8104))->value), "9F0206000000001000");

    // A tag held without a value (9F1A configured empty) is not found yet:
    // it stays to be read, and so does the DEK that waits for it.
    KernelHarness empty;
    Script again;
    again.byIns[0xA8] = {CardAnswer{hex("770E8202198094081001010018010200" "9000")}};
    empty.answer = std::ref(again);
    empty.hold = [](const Bytes& c) { return c[1] == 0xCA || c[1] == 0xB2; };
    // Reuses trd from above, with its last entry, DF8112, replaced.
    trd.back() = {0xDF8112, hex("9F02" "9F1A")};
    empty.start(empty.makeAct(bf35(kFciWithPdol("")), {{0x9F1A, {}}}, trd));
    empty.run();
    EXPECT_EQ(empty.mcl.tagsToReadYet, std::list<std::string>{tagName(0x9F1A)});
    ASSERT_EQ(empty.mcl.dataToSend.size(), 1u);
    EXPECT_EQ(empty.mcl.dataToSend.front()->GetName(), tagName(0x9F02));
    EXPECT_TRUE(empty.deks.empty());
}

TEST(MclStartStates, EmptyTagsToReadAsksTheTerminalForThem) {
    KernelHarness h;
    Script card;
    card.byIns[0xA8] = {CardAnswer{hex("770E8202198094081001010018010200" "9000")}};
    h.answer = std::ref(card);
    h.hold = isReadRecord;
    Objects trd = kTerminalData;
    // DF8112 present with no value.
    trd.push_back({0xDF8112, {}});
    h.start(h.makeAct(bf35(kFciWithPdol("")), {}, trd));
    h.run();
    ASSERT_EQ(h.deks.size(), 1u);
    // An empty DF8112 asks the terminal for its tags to read: the DEK names DF8112 in DF8106.
    EXPECT_EQ(hexOf(h.deks[0]->Find(tagName(0xDF8106))->value), "DF8112");
    // Once sent, the requested names are cleared.
    EXPECT_TRUE(h.mcl.dataNeeded.empty());
}

// An FCI with an empty PDOL and, when given, the card's proprietary data BF0C.
std::string fciWithProprietaryData(const char* bf0cContent) {
    const Bytes bf0c = hex(bf0cContent);
    Bytes a5 = hex("500A4D4153544552434152448701019F3800");
    // BF0C, with a one-byte length, goes in only when content is given; an empty argument leaves
    // the A5 template without it.
    if (!bf0c.empty()) {
        a5.insert(a5.end(), {0xBF, 0x0C, std::uint8_t(bf0c.size())});
        a5.insert(a5.end(), bf0c.begin(), bf0c.end());
    }
    Bytes fci = hex("8407A0000000041010A5");
    fci.push_back(std::uint8_t(a5.size()));
    fci.insert(fci.end(), a5.begin(), a5.end());
    return hexOf(fci);
}

// The terminal asks for the card's data storage objects (DF810D with an
// operator id) and names 9F5D in its tags to read too: each object goes to
// the terminal once, the IDS ones at the first READ RECORD.
TEST(MclStartStates, DataStorageObjectsGoToTheTerminalOnceEach) {
    struct Case {
        const char* what;
        const char* bf0c;     // card's proprietary FCI data
        const char* tagsToRead;
        const char* dataToSend;  // FF8104 of the DEK after S3R1
        bool idsRead;            // DF8128 bit 8 at S1.20
    } cases[] = {
        {"9F5D read by the terminal too", "9F5D030100009F5E08" "5413330089010011", "9F5D",
         "9F5D03010000" "9F5E085413330089010011" "9F3704UUUUUUUU", true},
        {"9F5E too", "9F5D030100009F5E08" "5413330089010011", "9F5E9F5D",
         "9F5E085413330089010011" "9F5D03010000" "9F3704UUUUUUUU", true},
        {"and the unpredictable number", "9F5D030100009F5E08" "5413330089010011", "9F5D9F37",
         "9F5D03010000" "9F3704UUUUUUUU" "9F5E085413330089010011", true},
        {"no IDS from the card: empty objects", "", "9F02", "9F0206000000001000" "9F5E00" "9F5D00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        Script card;
        card.byIns[0xA8] = {CardAnswer{hex("770E8202198094081001010018010200" "9000")}};
        h.answer = std::ref(card);
        h.hold = isReadRecord;
        Objects trd = kTerminalData;
        trd.push_back({0x9F5C, hex("0102030405060708")});
        trd.push_back({0xDF8112, hex(c.tagsToRead)});
        kernel_test::DebugCapture capture;
        h.start(h.makeAct(bf35(fciWithProprietaryData(c.bf0c)), {{0xDF810D, hex("01")}}, trd));
        h.run();
        const std::string log = capture.text();
        for (const char* label : {"S1.17", "S1.18", "S1.19"}) EXPECT_NE(log.find(label), std::string::npos) << label;
        // S1.20 appears only when the card's FCI gave its IDS data (BF0C).
        EXPECT_EQ(log.find("S1.20") != std::string::npos, c.idsRead);
        ASSERT_EQ(h.deks.size(), 1u);
        // The unpredictable number is random: its value stands as U.
        std::string text = hexOf(h.deks[0]->Find(tagName(0xFF8104))->value);
        const std::size_t un = text.find("9F3704");
        // Masks the eight hex digits after 9F3704 with U, only when that many follow.
        if (un != std::string::npos && un + 14 <= text.size()) text.replace(un + 6, 8, "UUUUUUUU");
        // DF8112's names come first, in its order, then the card's other IDS objects and 9F37.
        // Without BF0C, 9F5E and 9F5D go out empty and no 9F37 follows.
        EXPECT_EQ(text, c.dataToSend);
    }
}

// The data storage read the start asked for stands only when the card gave
// its summaries (9F5F, 9F7D and 9F7F without 9F54, or 9F7D with 9F54);
// without CDA it then stands for offline data authentication.
TEST(MclStartStates, DataStorageReadNeedsTheCardsSummaries) {
    struct Case {
        const char* what;
        const char* gpoObjects;  // besides 82 and 94
        const char* cda;         // DF811F: 08 the terminal does CDA
        const char* idsStatus;   // DF8128 after the first READ RECORD was sent
        std::uint8_t odaStatus;
        std::uint8_t tvr1;
    } cases[] = {
        {"slot availability, summary and number", "9F5F01019F7D0811111111111111119F7F0422222222", "00", "80", 0x80,
         0x00},
        {"summary and the card's ODS", "9F7D0811111111111111119F540133", "00", "80", 0x80, 0x00},
        {"summary without the number", "9F5F01019F7D081111111111111111", "00", "00", 0x00, 0x80},
        {"the card's ODS without a summary", "9F5F01019F7F04222222229F540133", "00", "00", 0x00, 0x80},
        {"summaries and CDA", "9F5F01019F7D0811111111111111119F7F0422222222", "08", "80", 0x80, 0x00},
        {"no summaries, CDA", "", "08", "00", 0x80, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes extra = hex(c.gpoObjects);
        // A format-2 answer: 82 and 94 plus the case's objects, then 77 and a one-byte length put
        // in front and 90 00 after.
        Bytes gpo = hex("820219819408" "1001010018010200");
        gpo.insert(gpo.end(), extra.begin(), extra.end());
        gpo.insert(gpo.begin(), {0x77, std::uint8_t(gpo.size())});
        gpo.insert(gpo.end(), {0x90, 0x00});
        KernelHarness h;
        Script card;
        card.byIns[0xA8] = {CardAnswer{gpo}};
        h.answer = std::ref(card);
        h.hold = isReadRecord;
        Objects trd = kTerminalData;
        trd.push_back({0x9F5C, hex("0102030405060708")});
        h.start(h.makeAct(bf35(fciWithProprietaryData("9F5D030100009F5E08" "5413330089010011")),
                          {{0xDF810D, hex("01")}, {0xDF811F, hex(c.cda)}}, trd));
        h.run();
        ASSERT_EQ(h.state, Mcl::S4_WAIT_EMV_READ_RECORD);
        // DF8128 80 keeps the read the start asked for; with the summaries incomplete it falls to
        // 00.
        EXPECT_EQ(hexOf(h.dbValue(0xDF8128)), c.idsStatus);
        EXPECT_EQ(h.mcl.odaStatus, c.odaStatus);
        // Without CDA and without a standing read, ODA is not performed and TVR byte 1 gets 0x80;
        // with DF811F 08, CDA stands either way.
        EXPECT_EQ(h.dbValue(0x95).at(0), c.tvr1);
    }
}

}  // namespace
