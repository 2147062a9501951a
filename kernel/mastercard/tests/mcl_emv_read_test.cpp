// EMV-mode reading after GET PROCESSING OPTIONS: records, GET DATA, the
// first write flag, the checks after reading, the balance and PUT DATA
// states before GENERATE AC, and the GENERATE AC command itself.
#include <gtest/gtest.h>

#include "cardsim/emv_profile.h"
#include "kernel_core/logging.h"
#include "debug_capture.h"
#include "mcl_harness.h"

using namespace mcl_test;

namespace {

// A purchase of amount 1000 on 251214 at 101500 in currency 0643, with no other amount.
const Objects kTerminalData = {
    {0x9F02, hex("000000001000")}, {0x9F03, hex("000000000000")}, {0x9A, hex("251214")},
    {0x9F21, hex("101500")},       {0x9C, hex("00")},             {0x5F2A, hex("0643")},
};

// Relay resistance and CDA on, limits that let a 10.00 purchase through.
const Objects kConfig = {
    {0xDF811B, hex("10")},         {0xDF811F, hex("08")},         {0x9F1A, hex("0643")},
    {0xDF8124, hex("000000100000")}, {0xDF8125, hex("000000100000")}, {0xDF8126, hex("000000000500")},
    {0xDF8123, hex("000000000500")}, {0x9F35, hex("22")}, {0xDF8118, hex("20")},
};

// The high nibble of the first byte of the DF8129 the harness reports, or -1 when there is none.
int status(KernelHarness& h) {
    const Bytes ops = h.outValue(0xDF8129);
    return ops.empty() ? -1 : ops[0] >> 4;
}
// Byte 2 of DF8115 in the discretionary data, or -1 when it is shorter. l3 reads byte 3 in the
// same way.
int l2(KernelHarness& h) {
    const Bytes e = h.outDiscretionary(0xDF8115);
    return e.size() < 2 ? -1 : e[1];
}
int l3(KernelHarness& h) {
    const Bytes e = h.outDiscretionary(0xDF8115);
    return e.size() < 3 ? -1 : e[2];
}

// Matches GENERATE AC by CLA 80 and INS AE; shorter commands never match.
bool isGenerateAc(const Bytes& c) { return c.size() >= 2 && c[0] == 0x80 && c[1] == 0xAE; }

// Runs the kernel against the simulated CDA card profile with the given edits. The activation is
// built from that card's FCI, the configuration and the terminal data.
struct CardRun {
    explicit CardRun(const Objects& config = kConfig, const Objects& trd = kTerminalData,
                     const kernel_test::Edits& edits = kernel_test::Edits()) {
        // The card must be chosen before makeAct reads its FCI.
        h.useCardEdited("mastercard_cda.json", edits);
        act = h.makeAct(h.fciOfSelectedCard(), config, trd);
    }
    void go() {
        h.start(act);
        h.run();
    }
    // Commands sent, as CLA INS pairs in hex, e.g. "80A8 80EA 00B2".
    std::string insList() const {
        std::string s;
        for (const Bytes& c : h.commands) s += (s.empty() ? "" : " ") + hexOf(Bytes(c.begin(), c.begin() + 2));
        return s;
    }
    KernelHarness h;
    Tag* act = nullptr;
};

// A card answer of one record (template 70 around the TLVs given).
Bytes record(const std::string& tlvs) {
    Bytes body = hex(tlvs);
    Bytes r{0x70};
    // Lengths over 127 take the form 81 nn. The size is written as one byte, so a body must stay
    // within 255 bytes.
    if (body.size() > 127) r.push_back(0x81);
    r.push_back(std::uint8_t(body.size()));
    r.insert(r.end(), body.begin(), body.end());
    // Status word 9000 follows the template.
    r.push_back(0x90);
    r.push_back(0x00);
    return r;
}

// A kernel in state S4 with a scripted Active AFL, its database filled as
// after GET PROCESSING OPTIONS.
struct Reader {
    // The AFL is in hex, in four-byte entries: SFI byte, first record, last record and signed
    // count. For example, 10010302 is SFI 2, records 1 to 3, with two signed. oda becomes the ODA
    // status, 0x80 unless given.
    Reader(const std::string& afl, std::uint8_t oda = 0x80) {
        h.start(h.makeAct(nullptr, kConfig, kTerminalData));
        h.run();
        // No FCI: activation itself ended; set up what S1 to S3 would leave.
        for (const auto& o : kConfig) h.database.SetTag(Tag::Create(tagName(o.first), o.second, true));
        for (const auto& o : kTerminalData) h.database.SetTag(Tag::Create(tagName(o.first), o.second, true));
        put(0xDF8115, "0000000000FF");
        put(0xDF8129, "F0F0F0F010F0FF00");
        put(0x9F33, "000008");
        // The limit the amount checks compare against is the DF8124 object just stored.
        h.mcl.readerContactlessTransactionLimit = h.db(0xDF8124);
        put(0x82, "1981");
        put(0x95, "0000000000");
        h.mcl.lists[Mcl::ACTIVE_AFL] = hex(afl);
        h.mcl.odaStatus = oda;
        h.mcl.nextCmd = 0x00;
        h.state = Mcl::S4_WAIT_EMV_READ_RECORD;
        // Every command is held, so the test supplies each card answer itself through answer().
        h.hold = [](const Bytes&) { return true; };
        // Outputs and DEKs left from the ended activation are cleared, so the checks see only what
        // follows.
        h.outs.clear();
        h.deks.clear();
    }
    void put(std::uint32_t name, const std::string& v) { h.database.SetTag(Tag::Create(tagName(name), hex(v), true)); }
    void answer(const Bytes& rapdu) {
        // The answer is dispatched as an RA signal in the current state, then the harness runs on
        // from there.
        h.mcl.dispatch(h.state, Tag::Create(tagname::RA, rapdu, true));
        h.run();
    }
    KernelHarness h;
};

}  // namespace

// Expects GET PROCESSING OPTIONS (80A8), an 80EA command, five READ RECORDs (00B2) and then
// GENERATE AC (80AE).
TEST(MclEmvRead, SimulatedCardRunsThroughAllRecordsToGenerateAcWithCda) {
    CardRun r;
    r.go();
    EXPECT_EQ(r.insList(), "80A8 80EA 00B2 00B2 00B2 00B2 00B2 80AE");
    ASSERT_EQ(r.h.commands.size(), 8u);
    // SFI 2 records 1-2, SFI 3 records 1-3.
    EXPECT_EQ(hexOf(r.h.commands[3]), "00B2021400");
    EXPECT_EQ(hexOf(r.h.commands[6]), "00B2031C00");
    const cardsim::EmvApplication& app = r.h.card->profile().applications.at(0);
    EXPECT_EQ(hexOf(r.h.mcl.lists[Mcl::STATIC_DATA]), hexOf(app.staticData));
    EXPECT_TRUE(r.h.mcl.lists[Mcl::ACTIVE_AFL].empty());
    // Floor limit exceeded, online-capable terminal, IAC online names it: ARQC with CDA.
    const Bytes& gac = r.h.commands[7];
    // P1 0x90 is ARQC 0x80 with the CDA bit 0x10. The same byte is kept in DF8114.
    EXPECT_EQ(gac[2], 0x90);
    EXPECT_EQ(hexOf(r.h.dbValue(0xDF8114)), "90");
    EXPECT_EQ(hexOf(r.h.dbValue(0x95)), "0000008002");
    const Bytes cdol1 = r.h.dbValue(0xDF8107);
    // The command is a five-byte header, the CDOL1 data and one trailing Le byte.
    ASSERT_EQ(gac.size(), 5 + cdol1.size() + 1);
    EXPECT_EQ(Bytes(gac.begin() + 5, gac.end() - 1), cdol1);
    // The CDOL1 data must begin with the amount from the terminal data.
    EXPECT_EQ(hexOf(Bytes(cdol1.begin(), cdol1.begin() + 6)), "000000001000");
    // Receipt: amount above the CVM required limit.
    EXPECT_EQ(r.h.dbValue(0xDF8129).at(4) & 0x08, 0x08);
    // The card's ARQC passes CDA: ONLINE REQUEST.
    ASSERT_EQ(r.h.outs.size(), 1u);
    // The first byte 0x30 has high nibble 3, as status() would read it.
    EXPECT_EQ(r.h.dbValue(0xDF8129).at(0), 0x30);
    EXPECT_EQ(r.h.dbValue(0xDF8115).at(1), 0x00);
}

// After each answer the entry's first record rises and its signed count falls: 10010302 becomes
// 10020301, then 10030300, then the list empties.
TEST(MclEmvRead, AflEntriesAdvanceAndCountSignedRecords) {
    Reader k("10010302");
    const char* after[] = {"10020301", "10030300", ""};
    const char* records[] = {"9F08020002", "5F28020643", "9F42020643"};
    Bytes expected;
    kernel_test::DebugCapture capture;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        k.answer(record(records[i]));
        EXPECT_EQ(hexOf(k.h.mcl.lists[Mcl::ACTIVE_AFL]), after[i]);
        // Only the signed records add to static data, and only the TLVs inside template 70. Each
        // is followed by the READ RECORD for the next record.
        if (i < 2) {
            const Bytes v = hex(records[i]);
            expected.insert(expected.end(), v.begin(), v.end());
            EXPECT_EQ(k.h.state, Mcl::S4_WAIT_EMV_READ_RECORD);
            EXPECT_EQ(hexOf(k.h.commands.back()), i == 0 ? "00B2021400" : "00B2031400");
        }
    }
    // Record 3 was not signed; after it the amount checks end (no PAN): the AIP is not reached.
    EXPECT_EQ(kernel_test::labelsOutOfOrder(capture.text(), {"SIGNED FLAG = 1", "SIGNED FLAG = 1", "SIGNED FLAG = 0"}),
              "");
    EXPECT_EQ(hexOf(k.h.mcl.lists[Mcl::STATIC_DATA]), hexOf(expected));
    EXPECT_EQ(k.h.state, 0);
    EXPECT_EQ(l2(k.h), 0x01);
}

// AFL entry 58 is SFI 11 (0x58 >> 3). Its record enters static data as the whole 70 template
// without the status word, and its PAN never reaches the database.
TEST(MclEmvRead, RecordsAboveSfi10AreSignedWholeAndNeverParsed) {
    {
        Reader k("58010101" "08010101");
        const Bytes high = record("5A085413330089010011");
        k.answer(high);
        EXPECT_EQ(hexOf(k.h.mcl.lists[Mcl::STATIC_DATA]), hexOf(Bytes(high.begin(), high.end() - 2)));
        EXPECT_EQ(k.h.db(0x5A), nullptr);
        // The next entry, 08 (SFI 1), adds only the TLVs inside its template.
        k.answer(record("9F0802" "0002"));
        EXPECT_EQ(hexOf(Bytes(k.h.mcl.lists[Mcl::STATIC_DATA].end() - 5, k.h.mcl.lists[Mcl::STATIC_DATA].end())),
                  "9F08020002");
    }
    // A record above SFI 10 that is not one TLV fails CDA but goes on.
    Reader bad("58010101" "58020201");
    // The 70 template here is broken: it claims three bytes but holds one. TVR byte 1 becomes 0x04
    // and reading goes on.
    bad.answer(hex("700300" "9000"));
    EXPECT_EQ(hexOf(bad.h.dbValue(0x95)), "0400000000");
    EXPECT_EQ(bad.h.state, Mcl::S4_WAIT_EMV_READ_RECORD);
}

// Static data may grow only while the total stays below 2048 bytes; otherwise the record is left
// out.
TEST(MclEmvRead, StaticDataStopsBelowTheLimit) {
    {
        Reader k("08010201");
        k.h.mcl.lists[Mcl::STATIC_DATA].assign(2040, 0xAB);
        k.answer(record("9F0802" "0002"));  // 5 more would reach 2045: fine
        EXPECT_EQ(k.h.mcl.lists[Mcl::STATIC_DATA].size(), 2045u);
    }
    Reader full("08010201");
    full.h.mcl.lists[Mcl::STATIC_DATA].assign(2043, 0xAB);
    full.answer(record("9F0802" "0002"));  // 2048 is not below the limit
    EXPECT_EQ(full.h.mcl.lists[Mcl::STATIC_DATA].size(), 2043u);
    // The record is left out and the TVR gets 0x04, the same bit a bad record above SFI 10 sets.
    EXPECT_EQ(hexOf(full.h.dbValue(0x95)), "0400000000");
}

TEST(MclEmvRead, BadRecordWithACommandInFlightWaitsThenEndsWithParsingError) {
    {
        // With two records, the test name puts the READ RECORD of record 2 in flight when record 1
        // comes back bad. The kernel waits in S4X for that answer, then ends with status 4 and
        // byte 2 0x04.
        Reader k("08010200");
        k.answer(hex("7F0100" "9000"));
        EXPECT_EQ(k.h.state, Mcl::S4X_WAIT_AFTER_RECORD_ERROR);
        EXPECT_TRUE(k.h.outs.empty());
        k.answer(record("9F0802" "0002"));
        EXPECT_EQ(k.h.state, 0);
        EXPECT_EQ(status(k.h), 4);
        EXPECT_EQ(l2(k.h), 0x04);
    }

    {
        // The command in flight is a GET DATA of a tag the terminal asked
        // for: its answer is waited for as well.
        Reader k("08010100");
        k.h.mcl.tagsToReadYet = {tagName(0x9F70)};
        k.answer(hex("7F0100" "9000"));
        EXPECT_EQ(hexOf(k.h.commands.back()), "80CA9F7000");
        EXPECT_EQ(k.h.state, Mcl::S4X_WAIT_AFTER_RECORD_ERROR);
        EXPECT_TRUE(k.h.outs.empty());
        k.answer(hex("9F7001AA" "9000"));
        EXPECT_EQ(k.h.state, 0);
        EXPECT_EQ(l2(k.h), 0x04);
    }

    {
        // With one record nothing follows the bad answer, so the transaction ends at once with
        // 0x04.
        Reader last("08010100");
        last.answer(hex("7F0100" "9000"));
        EXPECT_EQ(last.h.state, 0);
        EXPECT_EQ(l2(last.h), 0x04);
    }

    // A refused READ RECORD ends with byte 2 0x03, and its status word 6A82 appears as DF8115
    // bytes 4 and 5.
    Reader refused("08010100");
    refused.answer(hex("6A82"));
    EXPECT_EQ(l2(refused.h), 0x03);
    EXPECT_EQ(hexOf(refused.h.outDiscretionary(0xDF8115)).substr(6, 4), "6A82");
}

TEST(MclEmvRead, GetDataAnswerOfAnotherTagSendsAnEmptyObject) {
    // With PAN, expiry and CDOL1 present and 9F70 still to read, the last record leads to GET DATA
    // 9F70 in S5.
    Reader k("08010100");
    k.put(0x5A, "5413330089010011");
    k.put(0x5F24, "491231");
    k.put(0x8C, "9F0206");
    k.h.mcl.tagsToReadYet = {tagName(0x9F70)};
    k.answer(record("9F0802" "0002"));
    ASSERT_EQ(k.h.state, Mcl::S5_WAIT_GET_DATA);
    EXPECT_EQ(hexOf(k.h.commands.back()), "80CA9F7000");
    EXPECT_EQ(k.h.mcl.nextCmd, 0x40);
    {
        // The command after the answer is the record state's step, not this one's.
        kernel_test::DebugCapture capture;
        k.answer(hex("9F5006000000010000" "9000"));
        const std::string labels = stepLabels(capture.text());
        EXPECT_EQ(labels.substr(0, labels.find(" S456.5")), "S5.24 S456.1");
    }
    // Reading is over: the last DEK carries the empty 9F70.
    ASSERT_FALSE(k.h.deks.empty());
    // FF8104 carries data to send. The answer naming 9F50 leaves 9F70 with no value (TLV 9F7000),
    // and no DF8106 request comes with it.
    Tag* toSend = k.h.deks.back()->Find(tagName(0xFF8104));
    ASSERT_NE(toSend, nullptr);
    EXPECT_EQ(hexOf(toSend->value), "9F7000");
    EXPECT_EQ(k.h.deks.back()->Find(tagName(0xDF8106)), nullptr);
}

TEST(MclEmvRead, EmptyFirstWriteFlagIsAskedForAndWaitedFor) {
    {
        // A long wait, so that a slow machine never sees the time-out here.
        CardRun r(withChanges(kConfig, {{0xDF8127, hex("7530")}}), withChanges(kTerminalData, {{0xDF8110, {}}}));
        int dets = 0;
        // The terminal answers the first call with DF8110 00 and every later call with 01; dets
        // counts the calls.
        r.h.terminal = [&dets](Tag*) -> Tag* {
            Tag* det = Tag::Create(tagname::DET, true);
            det->Add(Tag::Create(tagName(0xDF8110), Bytes{std::uint8_t(dets++ == 0 ? 0x00 : 0x01)}, true));
            return det;
        };
        r.go();
        // One DEK asks for DF8110 (answer 00: wait again), a second one after the
        // next wait (answer 01: go on to GENERATE AC).
        ASSERT_GE(r.h.deks.size(), 1u);
        Tag* needed = r.h.deks.front()->Find(tagName(0xDF8106));
        ASSERT_NE(needed, nullptr);
        EXPECT_EQ(hexOf(needed->value), "DF8110");
        EXPECT_EQ(dets, 1);
        EXPECT_EQ(r.h.state, Mcl::S6_WAIT_EMV_FIRST_WRITE_FLAG);
        // No DEK on the second wait (nothing to send): the terminal speaks unasked.
        r.h.post(r.h.terminal(nullptr));
        r.h.run();
        EXPECT_TRUE(isGenerateAc(r.h.commands.back()));
    }

    // Silence ends the wait with TIME OUT.
    CardRun quiet(withChanges(kConfig, {{0xDF8127, hex("0032")}}), withChanges(kTerminalData, {{0xDF8110, {}}}));
    quiet.go();
    ASSERT_EQ(quiet.h.state, Mcl::S6_WAIT_EMV_FIRST_WRITE_FLAG);
    kernel_test::DebugCapture capture;
    // Running on with 3000 lets the 0032 wait expire. The three S6.3 steps then end the
    // transaction with byte 3 of DF8115 0x01.
    quiet.h.run(3000);
    EXPECT_EQ(stepLabels(capture.text()), "S6.3-1 S6.3-2 S6.3-3");
    EXPECT_EQ(quiet.h.state, 0);
    EXPECT_EQ(l3(quiet.h), 0x01);
}

// The PAN digits before any F, then the sequence number or 00, left-padded with zeros to an even
// count of at least 16 digits. For example, 374245000123456F without a sequence number becomes
// 374245000123456 plus 00, padded to 037424500012345600; 541333FF becomes 0000000054133300.
TEST(MclEmvRead, ExpectedDsIdFromThePan) {
    const Bytes psn = hex("01");
    EXPECT_EQ(hexOf(Mcl::expectedDsId(hex("5413330089090001"), &psn)), "541333008909000101");
    EXPECT_EQ(hexOf(Mcl::expectedDsId(hex("374245000123456F"), nullptr)), "037424500012345600");
    EXPECT_EQ(hexOf(Mcl::expectedDsId(hex("541333FF"), nullptr)), "0000000054133300");
    EXPECT_EQ(hexOf(Mcl::expectedDsId(Bytes{}, nullptr)), "0000000000000000");
}

// Answers SFI 2 record 1 with only what is given; the card answers the rest.
std::function<CardAnswer(const Bytes&)> firstRecord(const std::string& tlvs) {
    // Only READ RECORD with P1 01 and P2 14, record 1 of SFI 2, gets this record. Every other
    // command gets a default CardAnswer.
    return [tlvs](const Bytes& cmd) {
        CardAnswer a;
        if (cmd.size() > 3 && cmd[1] == 0xB2 && cmd[2] == 0x01 && cmd[3] == 0x14) a.rapdu = record(tlvs);
        return a;
    };
}

// Each case must end before GENERATE AC with the outcome status and DF8115 bytes 2 and 3 listed.
// An empty value in terminal stands for the missing amount.
TEST(MclEmvRead, ChecksAfterReadingEndTheTransaction) {
    struct Case {
        const char* what;
        Objects terminal;
        std::function<CardAnswer(const Bytes&)> answer;
        int status, l2, l3;
    } cases[] = {
        {"amount missing", {{0x9F02, {}}}, nullptr, 4, 0, 3},
        {"amount above the contactless limit", {{0x9F02, hex("000000200000")}}, nullptr, 5, 5, 0},
        {"PAN missing", {}, firstRecord("5F2403491231"), 4, 1, 0},
        {"expiry date missing", {}, firstRecord("5A085413330089010011"), 4, 1, 0},
        {"CDOL1 missing", {},
         [](const Bytes& cmd) {
             // Record 2 of SFI 2 is replaced by one holding only 9F4A, so no CDOL1 is read.
             CardAnswer a;
             if (cmd.size() > 3 && cmd[1] == 0xB2 && cmd[2] == 0x02 && cmd[3] == 0x14) a.rapdu = record("9F4A0182");
             return a;
         },
         4, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardRun r(kConfig, withChanges(kTerminalData, c.terminal));
        r.h.answer = c.answer;
        r.go();
        EXPECT_EQ(r.h.state, 0);
        EXPECT_EQ(status(r.h), c.status);
        EXPECT_EQ(l2(r.h), c.l2);
        EXPECT_EQ(l3(r.h), c.l3);
        EXPECT_FALSE(isGenerateAc(r.h.commands.back()));
        EXPECT_FALSE(r.h.outDiscretionary(0xDF810C).empty());  // full discretionary data
    }
}

namespace {

// A kernel at its last record with the card data present: the answer runs
// the checks after reading and goes on to GENERATE AC (left unanswered).
struct LastRecord : Reader {
    // One signed record is left (AFL 08010101). The CDA data are set: certificates 90 and 9F46,
    // exponents 03, CA index F1, and an entry of index F1 added to the configuration under BF33,
    // BF36, BF41 and BF34.
    LastRecord() : Reader("08010101") {
        put(0x8E, "00000000000000001F03");
        put(0xDF810F, "00");
        put(0xDF8128, "00");
        put(0x5A, "5413330089010011");
        put(0x5F34, "01");
        put(0x5F24, "491231");
        put(0x8C, "9F02069F0306");
        put(0x8F, "F1");
        put(0x90, "11223344");
        put(0x9F32, "03");
        put(0x9F46, "55667788");
        put(0x9F47, "03");
        // 9F4A 82 is the one SDA tag list the cases below accept; without it, or longer, or other,
        // the transaction ends.
        put(0x9F4A, "82");
        Tag* bf36 = h.config->Add(Tag::Create(tagName(0xBF33), false))->Add(Tag::Create(tagName(0xBF36), false));
        bf36->Add(Tag::Create(tagName(0x9F36), hex("A000000004"), false));
        Tag* key = bf36->Add(Tag::Create(tagName(0xBF41), false))->Add(Tag::Create(tagName(0xBF34), false));
        key->Add(Tag::Create(tagName(0x9F3B), Bytes{0xF1}, false));
    }
    // Answers the last READ RECORD with one TLV, which runs the checks after reading.
    void finish() { answer(record("9F08020002")); }
    void remove(std::uint32_t name) {
        // An absent object is left alone.
        if (Tag* t = h.db(name)) h.database.Remove(t->info->index);
    }
};

bool isRecoverAc(const Bytes& c) { return c.size() >= 2 && c[0] == 0x80 && c[1] == 0xD0; }
bool isPutData(const Bytes& c) { return c.size() >= 2 && c[0] == 0x80 && c[1] == 0xDA; }

}  // namespace

// A missing or wrong certificate or exponent sets TVR byte 1 to 24, and an unknown CA index sets
// 04, yet GENERATE AC still follows. A bad SDA tag list, or a DS ID not derived from the PAN, ends
// with byte 2 0x06 and DF8116 in the output.
TEST(MclEmvRead, CdaPrerequisitesAndDsIdChecks) {
    struct Case {
        const char* what;
        std::function<void(LastRecord&)> change;
        const char* tvrByte1;  // "" when the transaction ends with the L2 error
        int l2;
    } cases[] = {
        {"all present", nullptr, "00", 0},
        {"issuer certificate missing", [](LastRecord& k) { k.remove(0x90); }, "24", 0},
        {"ICC exponent empty", [](LastRecord& k) { k.put(0x9F47, ""); }, "24", 0},
        {"issuer exponent 02", [](LastRecord& k) { k.put(0x9F32, "02"); }, "24", 0},
        {"exponent 010001", [](LastRecord& k) { k.put(0x9F47, "010001"); }, "00", 0},
        {"no CA key of that index", [](LastRecord& k) { k.put(0x8F, "F2"); }, "04", 0},
        {"SDA tag list missing", [](LastRecord& k) { k.remove(0x9F4A); }, "", 0x06},
        {"SDA tag list longer", [](LastRecord& k) { k.put(0x9F4A, "825A"); }, "", 0x06},
        {"SDA tag list other", [](LastRecord& k) { k.put(0x9F4A, "5A"); }, "", 0x06},
        {"DS ID of the PAN", [](LastRecord& k) {
             // 541333008901001101 is expectedDsId of PAN 5413330089010011 with sequence 01; the
             // other case changes one PAN digit.
             k.put(0xDF8128, "80");
             k.put(0x9F5E, "541333008901001101");
         }, "00", 0},
        {"DS ID of another PAN", [](LastRecord& k) {
             k.put(0xDF8128, "80");
             k.put(0x9F5E, "541333008901001201");
         }, "", 0x06},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LastRecord k;
        if (c.change) c.change(k);
        kernel_test::DebugCapture capture;
        k.finish();
        // The DS ID check writes only its step's label, nothing of the DS ID.
        EXPECT_EQ(capture.text().find("DS ID"), std::string::npos) << capture.text();
        if (*c.tvrByte1 != '\0') {
            ASSERT_EQ(k.h.state, Mcl::S9_WAIT_GAC1);
            EXPECT_TRUE(isGenerateAc(k.h.commands.back()));
            EXPECT_EQ(hexOf(k.h.dbValue(0x95)).substr(0, 2), c.tvrByte1);
            // Under CDA the AIP closes the static data.
            if (std::string(c.tvrByte1) == "00") {
                // Static data is the signed record 9F08020002 followed by the AIP 1981.
                EXPECT_EQ(hexOf(k.h.mcl.lists[Mcl::STATIC_DATA]), "9F080200021981");
            }
        } else {
            EXPECT_EQ(k.h.state, 0);
            EXPECT_EQ(status(k.h), 4);
            EXPECT_EQ(l2(k.h), c.l2);
            EXPECT_TRUE(k.h.outs.back()->Find(tagName(0xDF8116)) != nullptr);
        }
    }
}

// P1 is the AC type with 0x10 added for CDA. TC 0x40 with CDA gives 0x50, and an AAC gets 0x10
// only when 9F5D says the card allows it. A p1 of -1 means prepareGenerateAC returns null and the
// run ends with the l2 value.
TEST(MclGenerateAc, ReferenceControlParameterFollowsAcTypeCdaAndDataStorage) {
    struct Case {
        const char* what;
        std::uint8_t acType;
        std::vector<std::pair<std::uint32_t, const char*>> objects;
        std::uint8_t oda;
        int p1;  // -1: the transaction ends
        int l2;
        bool idsWrite;
        const char* labels;  // the steps' labels, in order
    } cases[] = {
        {"TC with CDA", 0x40, {}, 0x80, 0x50, 0, false, "GAC.1 GAC.20 GAC.21 GAC.24 GAC.29"},
        {"ARQC with CDA", 0x80, {}, 0x80, 0x90, 0, false, "GAC.1 GAC.20 GAC.21 GAC.24 GAC.29"},
        {"AAC, card without CDA for AAC", 0x00, {}, 0x80, 0x00, 0, false, "GAC.1 GAC.20 GAC.21 GAC.24 GAC.25 GAC.27 GAC.29"},
        {"AAC, card with CDA for AAC", 0x00, {{0x9F5D, "0101"}}, 0x80, 0x10, 0, false, "GAC.1 GAC.20 GAC.21 GAC.24 GAC.25 GAC.29"},
        {"CDA failed", 0x40, {{0x95, "0400000000"}}, 0x80, 0x40, 0, false, "GAC.1 GAC.20 GAC.21 GAC.22 GAC.27 GAC.29"},
        {"no CDA", 0x80, {}, 0x00, 0x80, 0, false, "GAC.1 GAC.20 GAC.22 GAC.27 GAC.29"},
        {"no CDA, on-device CVM", 0x80, {{0x82, "1B81"}, {0xDF811B, "20"}}, 0x00, 0x00, 0, false, "GAC.1 GAC.20 GAC.22 GAC.23 GAC.27 GAC.29"},
        {"IDS, CDA failed", 0x40, {{0xDF8128, "80"}, {0x95, "0400000000"}}, 0x80, 0x40, 0, false, "GAC.1 GAC.2 GAC.22 GAC.27 GAC.29"},
        {"IDS without DS ODS Info", 0x40, {{0xDF8128, "80"}, {0x9F5B, "DF6108"}}, 0x80, 0x50, 0, false, "GAC.1 GAC.2 GAC.3 GAC.27 GAC.29"},
        {"IDS without DS AC Type", 0x40, {{0xDF8128, "80"}, {0xDF62, "40"}, {0x9F5B, "DF6108"}}, 0x80, -1, 0x0D,
         false, "GAC.1 GAC.2 GAC.3 GAC.5 GAC.6 GAC.12"},
        {"DS AC Type ARQC over TC", 0x40,
         {{0xDF8128, "80"}, {0xDF62, "40"}, {0x9F5B, "DF6108"}, {0xDF8108, "80"}, {0xDF810A, "00"}}, 0x80, 0x90, 0,
         true, "GAC.1 GAC.2 GAC.3 GAC.5 GAC.7 GAC.8 GAC.40 GAC.41 GAC.45 GAC.48"},
        {"DS AC Type AAC", 0x80,
         {{0xDF8128, "80"}, {0xDF62, "40"}, {0x9F5B, "DF6108"}, {0xDF8108, "00"}, {0xDF810A, "00"}}, 0x80, 0x10, 0,
         true, "GAC.1 GAC.2 GAC.3 GAC.5 GAC.7 GAC.8 GAC.40 GAC.41 GAC.45 GAC.48"},
        {"DS AC Type TC under ARQC, ODS usable for ARQC", 0x80,
         {{0xDF8128, "80"}, {0xDF62, "40"}, {0x9F5B, "DF6108"}, {0xDF8108, "40"}, {0xDF810A, "40"}}, 0x80, 0x90, 0,
         true, "GAC.1 GAC.2 GAC.3 GAC.5 GAC.7 GAC.9 GAC.40 GAC.41 GAC.45 GAC.48"},
        {"DS AC Type TC under ARQC, not usable, go on", 0x80,
         {{0xDF8128, "80"}, {0xDF62, "40"}, {0x9F5B, "DF6108"}, {0xDF8108, "40"}, {0xDF810A, "20"}}, 0x80, 0x90, 0,
         false, "GAC.1 GAC.2 GAC.3 GAC.5 GAC.7 GAC.9 GAC.10 GAC.27 GAC.29"},
        {"DS AC Type TC under ARQC, not usable, stop", 0x80,
         {{0xDF8128, "80"}, {0xDF62, "40"}, {0x9F5B, "DF6108"}, {0xDF8108, "40"}, {0xDF810A, "04"}}, 0x80, -1, 0x0E,
         false, "GAC.1 GAC.2 GAC.3 GAC.5 GAC.7 GAC.9 GAC.10 GAC.11 GAC.13"},
        {"reserved DS AC Type under TC", 0x40,
         {{0xDF8128, "80"}, {0xDF62, "40"}, {0x9F5B, "DF6108"}, {0xDF8108, "C0"}, {0xDF810A, "60"}}, 0x80, 0x50, 0,
         false, "GAC.1 GAC.2 GAC.3 GAC.5 GAC.7 GAC.9 GAC.10 GAC.27 GAC.29"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LastRecord k;
        // CDOL1 asks only for the six-byte amount 9F02, so the CDOL1 data is 000000001000.
        k.put(0x8C, "9F0206");
        for (const auto& o : c.objects) k.put(o.first, o.second);
        k.h.mcl.odaStatus = c.oda;
        k.h.mcl.acType = c.acType;
        k.h.state = Mcl::S4_WAIT_EMV_READ_RECORD;
        Tag* command = nullptr;
        {
            kernel_test::DebugCapture capture;
            // Called directly; a null result means the transaction is being ended, which running
            // the harness completes.
            command = k.h.mcl.prepareGenerateAC();
            EXPECT_EQ(stepLabels(capture.text()), c.labels);
        }
        k.h.run();
        if (c.p1 < 0) {
            EXPECT_EQ(command, nullptr);
            EXPECT_EQ(k.h.state, 0);
            EXPECT_EQ(l2(k.h), c.l2);
            continue;
        }
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(int(command->value.at(2)), c.p1);
        EXPECT_EQ(hexOf(k.h.dbValue(0xDF8114)), hexOf(Bytes{std::uint8_t(c.p1)}));
        EXPECT_EQ(hexOf(k.h.dbValue(0xDF8107)), "000000001000");
        // The bit 0x40 of DF8128 must be set exactly when the data storage write was chosen.
        EXPECT_EQ((k.h.dbValue(0xDF8128).empty() ? 0 : k.h.dbValue(0xDF8128)[0] & 0x40) != 0, c.idsWrite);
        // With the IDS write the DSDOL data follows the CDOL1 data.
        const std::string data = hexOf(Bytes(command->value.begin() + 5, command->value.end() - 1));
        EXPECT_EQ(data, c.idsWrite ? "0000000010000000000000000000" : "000000001000");
    }
}

// 9F5D 01 selects OWHF2 and 02 selects OWHF2AES for the digest of DF8109. The result must land in
// DF61 and in the command.
TEST(MclGenerateAc, IdsWriteComputesTheDigestOfTheTerminalInput) {
    for (const char* version : {"01", "02"}) {
        SCOPED_TRACE(version);
        LastRecord k;
        for (const auto& o : std::vector<std::pair<std::uint32_t, const char*>>{
                 {0xDF8128, "80"}, {0xDF62, "40"}, {0x9F5B, "DF6108"}, {0xDF8108, "40"}, {0xDF810A, "00"},
                 {0x9F5E, "541333008901001101"}, {0x9F5C, "0102030405060708"}, {0xDF8109, "1122334455667788"}}) {
            k.put(o.first, o.second);
        }
        k.put(0x9F5D, version);
        k.h.mcl.acType = 0x40;
        const Bytes input = hex("1122334455667788");
        const Bytes expected = std::string(version) == "01" ? k.h.mcl.OWHF2(input) : k.h.mcl.OWHF2AES(input);
        Tag* command = k.h.mcl.prepareGenerateAC();
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(hexOf(k.h.dbValue(0xDF61)), hexOf(expected));
        const Bytes& c = command->value;
        // The digest is the eight bytes just before the trailing Le byte.
        EXPECT_EQ(hexOf(Bytes(c.end() - 9, c.end() - 1)), hexOf(expected));
    }
}

TEST(MclGenerateAc, CdolDataTakesTheReferenceControlParameterAndDigestJustSet) {
    // A CDOL1 asking for DF8114 and DF61 gets this command's values.
    for (bool idsWrite : {false, true}) {
        SCOPED_TRACE(idsWrite ? "with the data storage write" : "without");
        LastRecord k;
        k.put(0x8C, "9F0206DF811401DF6108");
        if (idsWrite) {
            for (const auto& o : std::vector<std::pair<std::uint32_t, const char*>>{
                     {0xDF8128, "80"}, {0xDF62, "40"}, {0x9F5B, "DF6108"}, {0xDF8108, "40"}, {0xDF810A, "00"},
                     {0x9F5D, "02"}, {0x9F5E, "541333008901001101"}, {0xDF8109, "1122334455667788"}}) {
                k.put(o.first, o.second);
            }
        }
        k.h.mcl.odaStatus = 0x80;
        k.h.mcl.acType = 0x40;
        // The CDOL1 data is the amount, then the P1 just chosen (50, TC with CDA), then DF61. DF61
        // is eight zero bytes when no write is made.
        const std::string digest = idsWrite ? hexOf(k.h.mcl.OWHF2AES(hex("1122334455667788"))) : "0000000000000000";
        ASSERT_NE(k.h.mcl.prepareGenerateAC(), nullptr);
        EXPECT_EQ(hexOf(k.h.dbValue(0xDF8107)), "000000001000" "50" + digest);
    }
}

// 9F5D 0102 with an empty DF8104 leads to GET DATA 9F50 before GENERATE AC. Only 9F50 with exactly
// six value bytes and nothing after is stored; any other answer leaves DF8104 empty, and GENERATE
// AC follows either way.
TEST(MclEmvRead, BalanceBeforeGenerateAcAcceptsOneAnswerForm) {
    struct Case {
        const char* what;
        const char* answer;
        const char* balance;
    } cases[] = {
        {"balance", "9F50060000000123459000", "000000012345"},
        {"five bytes", "9F500500000001239000", ""},
        {"extra byte", "9F5006000000012345009000", ""},
        {"a length of five before six bytes", "9F50050000000123459000", ""},
        {"refused", "6A81", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LastRecord k;
        k.put(0x9F5D, "0102");
        k.put(0xDF8104, "");
        k.finish();
        ASSERT_EQ(k.h.state, Mcl::S16_WAIT_PRE_GAC_BALANCE);
        EXPECT_EQ(hexOf(k.h.commands.back()), "80CA9F5000");
        k.answer(hex(c.answer));
        EXPECT_EQ(hexOf(k.h.dbValue(0xDF8104)), c.balance);
        EXPECT_EQ(k.h.state, Mcl::S9_WAIT_GAC1);
        EXPECT_TRUE(isGenerateAc(k.h.commands.back()));
    }
    LastRecord lost;
    lost.put(0x9F5D, "0102");
    lost.put(0xDF8104, "");
    lost.finish();
    // An L1RSP of 02 while the balance is awaited ends the transaction with DF8115 020000000021
    // and no GENERATE AC.
    lost.h.mcl.dispatch(lost.h.state, Tag::Create(tagname::L1RSP, Bytes{0x02}, true));
    lost.h.run();
    EXPECT_EQ(lost.h.state, 0);
    EXPECT_EQ(hexOf(lost.h.outDiscretionary(0xDF8115)), "020000000021");
}

// Each child of FF8102 gets its own PUT DATA, in order. DF810F becomes 80 only when all succeed. A
// refusal, or a tag that cannot be written, skips the rest, but GENERATE AC still follows.
TEST(MclEmvRead, PutDataBeforeGenerateAcStopsAtTheFirstRefusal) {
    struct Case {
        const char* what;
        std::vector<const char*> objects;  // TLVs of FF8102's children, in order
        std::vector<const char*> answers;
        int putDataSent;
        bool completed;
    } cases[] = {
        {"all written", {"9F7C0101", "DF0102AABB"}, {"9000", "9000"}, 2, true},
        {"second refused", {"9F7C0101", "DF0102AABB", "9F7D0102"}, {"9000", "6A80"}, 2, false},
        {"three-byte tag cannot be written", {"9F7C0101", "DF810101AA"}, {"9000"}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LastRecord k;
        Tag* before = Tag::Create(tagName(0xFF8102), true);
        std::int16_t order = 0;
        for (const char* tlv : c.objects) {
            int pos = 0, off = 0;
            std::string name;
            std::uint32_t len = 0;
            const Bytes b = hex(tlv);
            // Tag::Read splits the TLV into its name, value offset and length; the value is taken
            // from off to the end.
            Tag::Read(b.data(), std::uint32_t(b.size()), pos, name, off, len);
            Tag* child = before->Add(Tag::Create(name, Bytes(b.begin() + off, b.end()), true));
            // order numbers the children in the sequence they were listed.
            child->order = order++;
            k.h.mcl.tagsToWriteYetBeforeGenAc.push_back(child);
        }
        k.h.database.SetTag(before);
        k.finish();
        for (const char* a : c.answers) {
            ASSERT_EQ(k.h.state, Mcl::S12_WAIT_PUT_DATA_BEFORE_GAC);
            k.answer(hex(a));
        }
        int puts = 0;
        for (const Bytes& cmd : k.h.commands) puts += isPutData(cmd) ? 1 : 0;
        EXPECT_EQ(puts, c.putDataSent);
        EXPECT_EQ(hexOf(k.h.dbValue(0xDF810F)), c.completed ? "80" : "00");
        EXPECT_EQ(k.h.state, Mcl::S9_WAIT_GAC1);
        EXPECT_TRUE(isGenerateAc(k.h.commands.back()));
    }
    LastRecord first;
    Tag* before = Tag::Create(tagName(0xFF8102), true);
    first.h.mcl.tagsToWriteYetBeforeGenAc.push_back(before->Add(Tag::Create(tagName(0x9F7C), hex("01"), true)));
    first.h.database.SetTag(before);
    first.finish();
    // PUT DATA is CLA 80, INS DA, the tag as P1 P2, then length and value: 80DA 9F7C 01 01.
    EXPECT_EQ(hexOf(first.h.commands.back()), "80DA9F7C0101");
}

// A STOP while a record, balance or PUT DATA answer is awaited ends the
// transaction with L3 STOP and the full discretionary data; no command
// follows.
TEST(MclEmvRead, StopWhileAnAnswerIsAwaitedEndsWithL3Stop) {
    struct Case {
        const char* what;
        std::function<void(LastRecord&)> reach;
        int state;
        const char* label;  // written at the STOP, when the state has one
    } cases[] = {
        {"S4X",
         [](LastRecord& k) {
             k.h.mcl.lists[Mcl::ACTIVE_AFL] = hex("08010200");
             k.answer(hex("7F0100" "9000"));
         },
         Mcl::S4X_WAIT_AFTER_RECORD_ERROR, "S4X.4.5"},
        {"S16",
         [](LastRecord& k) {
             k.put(0x9F5D, "0102");
             k.put(0xDF8104, "");
             k.finish();
         },
         Mcl::S16_WAIT_PRE_GAC_BALANCE, nullptr},
        {"S12",
         [](LastRecord& k) {
             Tag* before = Tag::Create(tagName(0xFF8102), true);
             k.h.mcl.tagsToWriteYetBeforeGenAc.push_back(before->Add(Tag::Create(tagName(0x9F7C), hex("01"), true)));
             k.h.database.SetTag(before);
             k.finish();
         },
         Mcl::S12_WAIT_PUT_DATA_BEFORE_GAC, "S12.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LastRecord k;
        c.reach(k);
        ASSERT_EQ(k.h.state, c.state);
        const std::size_t sent = k.h.commands.size();
        kernel_test::DebugCapture capture;
        // STOP arrives as a signal in the current state. The command count taken before it shows
        // that no command follows.
        k.h.mcl.dispatch(k.h.state, Tag::Create(tagname::STOP, true));
        k.h.run();
        const std::string out = capture.text();
        EXPECT_EQ(k.h.state, 0);
        EXPECT_EQ(k.h.commands.size(), sent);
        ASSERT_EQ(k.h.outs.size(), 1u);
        EXPECT_EQ(status(k.h), 4);
        EXPECT_EQ(hexOf(k.h.outDiscretionary(0xDF8115)), "0000020000FF");
        EXPECT_EQ(hexOf(k.h.outDiscretionary(0xDF810C)), "02");
        EXPECT_TRUE(k.h.outValue(0xDF8116).empty());
        if (c.label != nullptr) {
            EXPECT_EQ(kernel_test::labelsOutOfOrder(out, {c.label}), "") << out;
        }
    }
}

// torn is the global log, so each case adds one record and empties the log at the end. The record
// has the card's PAN 5413330089010011, DRDOL data DF8113, date 251214 and time 101000.
TEST(MclEmvRead, TornRecordOfTheSameCardIsRecovered) {
    enum Then { Recover, Generate, CardDataError };
    std::string tooLong;
    for (int i = 0; i < 64; ++i) tooLong += "CAFEBABE";  // 256 bytes
    struct Case {
        const char* what;
        const char* tornPsn;  // null: the record holds none
        std::string drdolData;
        bool writeFirst;      // PUT DATA before: the choice is S12's
        Then then;
        std::vector<std::string> lines;  // written in this order
    } cases[] = {
        {"same PAN and sequence", "01", "CAFEBABE", true, Recover, {"S12.17", "S12.18", "S12.19"}},
        {"other sequence number", "02", "CAFEBABE", true, Generate, {"S12.14", "S12.15"}},
        {"record without sequence number", nullptr, "CAFEBABE", true, Generate, {"S12.14", "S12.15"}},
        {"nothing written first", "01", "CAFEBABE", false, Recover,
         {"S456.47", "S456.48", "DRDOL Data", "S456.49"}},
        {"DRDOL data over 255 bytes", "01", tooLong, false, CardDataError, {"S456.47"}},
        {"DRDOL data over 255 bytes, written first", "01", tooLong, true, CardDataError, {"S12.17"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LastRecord k;
        // DRDOL 9F51 asks for four bytes of 9F37, matching the four-byte CAFEBABE that RECOVER AC
        // carries.
        k.put(0x9F51, "9F3704");
        k.put(0xDF811D, "02");
        Tag* rec = Tag::Create(tagName(0xFF8101), true);
        rec->Add(Tag::Create(tagName(0x5A), hex("5413330089010011"), true));
        if (c.tornPsn != nullptr) rec->Add(Tag::Create(tagName(0x5F34), hex(c.tornPsn), true));
        rec->Add(Tag::Create(tagName(0xDF8113), hex(c.drdolData), true));
        rec->Add(Tag::Create(tagName(0x9A), hex("251214"), true));
        rec->Add(Tag::Create(tagName(0x9F21), hex("101000"), true));
        // AddRecord keeps rec itself unless it is pooled, so the log owns it from here.
        torn.AddRecord(rec);
        std::string text;
        {
            kernel_test::DebugCapture capture;
            if (c.writeFirst) {
                // Through the PUT DATA state: its end chooses between the two commands.
                Tag* before = Tag::Create(tagName(0xFF8102), true);
                k.h.mcl.tagsToWriteYetBeforeGenAc.push_back(before->Add(Tag::Create(tagName(0x9F7C), hex("01"), true)));
                k.h.database.SetTag(before);
                k.finish();
                k.answer(hex("9000"));
            } else {
                k.finish();
            }
            text = capture.text();
        }
        EXPECT_EQ(kernel_test::labelsOutOfOrder(text, c.lines), "");
        // The data to recover with is named where the record is first looked for.
        EXPECT_EQ(text.find("DRDOL Data") != std::string::npos, c.then == Recover && !c.writeFirst);
        // The log's size is shown where the checks after reading look in it, not after PUT DATA.
        EXPECT_EQ(text.find("torn->count = 1") != std::string::npos, !c.writeFirst);
        switch (c.then) {
        case Recover:
            EXPECT_EQ(k.h.state, Mcl::S10_WAIT_RECOVER_AC);
            // RECOVER AC is 80 D0 00 00, length 04, the torn record's DRDOL data, then Le 00.
            EXPECT_EQ(hexOf(k.h.commands.back()), "80D0000004CAFEBABE00");
            ASSERT_NE(k.h.mcl.tornRecord, nullptr);
            // The kernel holds the position of the log's only entry, which is Begin.
            EXPECT_TRUE(k.h.mcl.tornRecordPosition == torn.Begin());
            break;
        case Generate:
            EXPECT_EQ(k.h.state, Mcl::S9_WAIT_GAC1);
            EXPECT_FALSE(isRecoverAc(k.h.commands.back()));
            break;
        case CardDataError:
            EXPECT_EQ(k.h.state, 0);
            EXPECT_EQ(status(k.h), 4);
            EXPECT_EQ(l2(k.h), 0x06);
            for (const Bytes& cmd : k.h.commands) EXPECT_FALSE(isRecoverAc(cmd) || isGenerateAc(cmd)) << hexOf(cmd);
            // After the error, the torn record is still in the log.
            EXPECT_EQ(torn.NumberOfRecords(), 1);
            break;
        }
        while (!torn.IsEmpty()) torn.PopRecord(torn.Begin());
    }
}

// The DOL related data the kernel keeps (CDOL1 DF8107, DRDOL DF8113) hold
// what the card's DOLs asked for. The kernel database goes out with the
// outcome, and the payment interface dumps it whole.
TEST(MclEmvRead, DebugOutputNeverShowsThePanInClear) {
    const char* pan = "5413330089010011";
    const char* track2 = "D49122010000000000000";
    struct Case {
        const char* what;
        kernel_test::Edits edits;
        bool gacLost;
        std::uint32_t holder;  // the object that holds the card's PAN
        int status;
    } cases[] = {
        {"PDOL and CDOL1 ask for the PAN and track 2",
         {{"\"9F38\": \"9F1A02\"", "\"9F38\": \"9F1A025A085713\""}, {"9F7C14\"", "9F7C145A085713\""}}, false,
         0xDF8107, 3},
        {"the DRDOL asks for them, and the answer to GENERATE AC is lost",
         {{"\"9F51\": \"9F3704\"", "\"9F51\": \"9F37045A085713\""}}, true, 0xDF8113, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        {
            kernel_test::DebugCapture capture;
            // A torn log keeps a transaction whose cryptogram was lost.
            CardRun r(withChanges(kConfig, {{0xDF811D, hex("01")}}),
                      withChanges(kTerminalData, {{0xDF8112, hex("9F50")}}), c.edits);
            if (c.gacLost) {
                // Every GENERATE AC gets l1Error 1, so its answer is lost and the DRDOL data in
                // DF8113 holds the PAN.
                r.h.answer = [](const Bytes& cmd) {
                    CardAnswer a;
                    if (isGenerateAc(cmd)) a.l1Error = 1;
                    return a;
                };
            }
            r.go();
            EXPECT_TRUE(isGenerateAc(r.h.commands.back()));
            EXPECT_EQ(status(r.h), c.status);
            const std::string held = hexOf(r.h.dbValue(c.holder));
            // The PAN and track 2 data must really be in the held DOL data, otherwise the masking
            // check below would prove nothing.
            EXPECT_NE(held.find(pan), std::string::npos) << held;
            EXPECT_NE(held.find(track2), std::string::npos) << held;
            // The PDOL data come from the FCI and the terminal before any
            // record is read, and the FCI may not carry the PAN or track 2:
            // zeros there. They can hold the FCI objects the PDOL asks for
            // (5F2D, 9F5D, proprietary BF0C tags), hence masked too.
            const std::string pdolData = hexOf(r.h.dbValue(0xDF8111));
            EXPECT_FALSE(pdolData.empty());
            EXPECT_EQ(pdolData.find(pan), std::string::npos) << pdolData;
            const Bytes exported = r.h.database.Export()->GetTLV();
            // The whole exported database goes through the TLV debug print, which must mask them
            // as well.
            LX2_DEBUG_TLV("kernel response = ", exported.data(), exported.size());
            out = capture.text();
        }
        while (!torn.IsEmpty()) torn.PopRecord(torn.Begin());
        // Step S456.45-1 must appear in the captured output.
        EXPECT_NE(out.find("S456.45-1"), std::string::npos);
        for (const char* clear : {pan, track2}) {
            // showsInClear scans all the captured output; on failure, linesShowing lists the lines
            // that show the value.
            EXPECT_FALSE(kernel_test::showsInClear(out, clear))
                << clear << "\n" << kernel_test::linesShowing(out, clear);
        }
    }
}
