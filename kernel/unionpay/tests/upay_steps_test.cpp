// The kernel's steps with scripted card answers and prepared data: every
// outcome builder, the endings at the start, the GET PROCESSING OPTIONS
// answers and the quick path, the AFL check, the card's expiry during the
// reading, the exception file and the cardholder verification method.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "callers_list.h"
#include "debug_capture.h"
#include "kernel_core/tag_index.h"
#include "step_ending.h"
#include "upay_harness.h"

using namespace upay_test;

namespace {

// Database slots of DF8129 and DF8116; startValues, the approval test and the CVM test write and
// read these slots directly instead of going through a transaction.
const int kOps = tag_index::global::T_DF8129_AT_108;
const int kUi = tag_index::global::T_DF8116_AT_176;

// The outcome objects as the start leaves them.
void startValues(Harness& h) {
    // Clearing first leaves the builders only these two objects to work from, which is what lets
    // EachBuilderSetsItsParametersAndObjects expect exact sets of outcome children.
    h.database.Clear();
    h.database.Set(kOps, hex("F0F0F0F000F0FF00"));
    // A 22-byte DF8116 of zeros with its first two bytes FF; a builder that overwrites only some
    // bytes keeps the rest, e.g. the approved case expects 03FF…, its second byte still FF.
    Bytes ui(22, 0x00);
    ui[0] = ui[1] = 0xFF;
    h.database.Set(kUi, ui);
}

// Turns each child name of an outcome into an integer so it can be compared with sets such as
// {0xDF8129, 0xDF8116}.
std::set<std::uint32_t> children(Tag* out) {
    std::set<std::uint32_t> names;
    for (auto& kv : out->children) {
        std::uint32_t n = 0;
        // Big-endian fold of the name bytes: DF 81 29 gives (0xDF << 16) | (0x81 << 8) | 0x29 =
        // 0xDF8129.
        for (unsigned char c : kv.first) n = (n << 8) | c;
        names.insert(n);
    }
    return names;
}

// A template 77 answer with status 9000.
Bytes format2(const std::string& objects) {
    const Bytes v = hex(objects);
    Bytes r{0x77};
    // Lengths from 0x80 need the two-byte form 81 nn, e.g. 130 bytes of objects give 77 81 82; the
    // length itself is pushed as one byte.
    if (v.size() >= 0x80) r.push_back(0x81);
    r.push_back(std::uint8_t(v.size()));
    r.insert(r.end(), v.begin(), v.end());
    // The status word 9000 follows the template, as a successful card answer ends.
    r.push_back(0x90);
    r.push_back(0x00);
    return r;
}

// What the quick path needs: AIP, counter, track 2, issuer application data
// (its byte 5 says ARQC), cryptogram.
const std::string kAip = "82022000", kAtc = "9F36020001", kTrack2 = "570A6230000000000016D271",
                  kIad = "9F100707010103A00000", kAc = "9F26081122334455667788";
// A full quick-path answer body with the given CID appended, e.g. quick("80") ends in 9F270180;
// cases drop or add objects around it to make each fault.
std::string quick(const char* cid) { return kAip + kAtc + kTrack2 + kIad + kAc + "9F2701" + cid; }

}  // namespace

TEST(UnionPayOutcomes, EachBuilderSetsItsParametersAndObjects) {
    struct Case {
        const char* what;
        std::function<void(UnionPay&)> build;
        const char* ops;
        const char* ui;  // first seven bytes; empty: no DF8116
        std::set<std::uint32_t> objects;
    } cases[] = {
        {"try again", [](UnionPay& u) { u.upay_try_again(); }, "7010F0F0C0F0FF00", "210500000D656E", {0xDF8129, 0xDF8116}},
        {"try again 2", [](UnionPay& u) { u.upay_try_again2(); }, "7010F0F0C0F0FF00", "200500000D656E",
         {0xDF8129, 0xDF8116}},
        {"declined", [](UnionPay& u) { u.upay_declined(); }, "20F0F0F000F0FF00", "07040000000000", {0xDF8129, 0xDF8116}},
        {"another interface", [](UnionPay& u) { u.upay_try_another_interface(); }, "60F0F0F08010FF00",
         "18020000000000", {0xDF8129, 0xDF8116}},
        {"select next", [](UnionPay& u) { u.upay_select_next(); }, "5020F0FF00F0FF00", "", {0xDF8129}},
        {"end application", [](UnionPay& u) { u.upay_end_application(); }, "40F0F0F000F0FF00", "", {0xDF8129}},
        {"approved", [](UnionPay& u) { u.upay_approved(); }, "10F0F0F0A8F0FF00", "03FF0000000000",
         {0xDF8129, 0xDF8116, 0xFF8105}},
        {"online request", [](UnionPay& u) { u.upay_online_request(); }, "30F0F0F0A0F0FF00", "1BFF0000000000",
         {0xDF8129, 0xDF8116, 0xFF8105}},
    };
    // Each case gets a fresh harness, so no outcome or database object of one builder reaches the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        startValues(h);
        // The builder only posts its outcome; run() lets the harness process it, after which
        // exactly one outcome must be present and the state back to 0.
        c.build(h.upay);
        h.run();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.state, 0);
        EXPECT_EQ(hexOf(h.ops()), c.ops);
        EXPECT_EQ(children(h.lastOut()), c.objects) << "no error indication, no discretionary data";
        // Select next and end application carry no DF8116, so the message check is skipped for
        // them.
        if (std::string(c.ui).empty()) continue;
        ASSERT_FALSE(h.uis().empty());
        // Only the first seven bytes (14 hex digits) are compared here; the full objects are
        // checked in the next tests.
        EXPECT_EQ(hexOf(h.uis()[0]).substr(0, 14), c.ui);
    }
}

// The restart's own request is the one of the start, ready to read again.
TEST(UnionPayOutcomes, TryAgainCarriesTheRestartRequestAsASecondObject) {
    Harness h;
    startValues(h);
    // Called straight after startValues, with no card or transaction, so the outcome depends only
    // on the two start objects.
    h.upay.upay_try_again();
    h.run();
    const std::vector<Bytes> uis = h.uis();
    ASSERT_EQ(uis.size(), 2u);
    // 7 bytes plus 30 zero digits make 22 bytes, the size startValues gave DF8116; the second
    // object, FF02 plus 40 zero digits, is also 22 bytes.
    EXPECT_EQ(hexOf(uis[0]), "210500000D656E" + std::string(30, '0'));
    EXPECT_EQ(hexOf(uis[1]), "FF02" + std::string(40, '0'));
}

// The online request shows the balance too.
TEST(UnionPayOutcomes, ApprovalShowsTheSignatureMessageAndTheBalance) {
    for (bool online : {false, true}) {
        SCOPED_TRACE(online ? "online request" : "approved");
        Harness h;
        startValues(h);
        // Byte 3 of DF8129 set to 10 instead of F0: with it the approved builder shows message 1A,
        // where with startValues alone it showed 03, while the online request keeps 1B.
        h.database.Set(kOps, hex("F0F0F01000F0FF00"));
        h.database.SetTag(Tag::Create(tagName(0x9F5D), hex("000000010000")));
        h.database.SetTag(Tag::Create(tagName(0x5F2A), hex("0156")));
        if (online) h.upay.upay_online_request();
        else h.upay.upay_approved();
        h.run();
        ASSERT_EQ(h.uis().size(), 1u);
        const Bytes ui = h.uis()[0];
        EXPECT_EQ(ui[0], online ? 0x1B : 0x1A) << "the online message, or the signature one";
        // Bytes 13 to 21 are expected as 20, then the 9F5D value 000000010000, then the 5F2A value
        // 0156: nine bytes that end the 22-byte object.
        EXPECT_EQ(hexOf(Bytes(ui.begin() + 13, ui.end())), "200000000100000156");
        EXPECT_EQ(hexOf(h.inRecord(0x9F39)), "07");
        EXPECT_EQ(h.inRecord(0xDF8129), h.ops());
    }
}

// FCI and PDOL problems select the next application before any command,
// without marking the combination.
TEST(UnionPayStart, FciAndPdolProblemsSelectTheNextApplication) {
    struct Case {
        const char* what;
        const char* fci;  // value of BF35
        Objects extraConfig;
    } cases[] = {
        {"no DF name", "A5129F380F9F66049F02069F1A025F2A029F3704", {}},
        {"no proprietary template", "8408A000000333010101", {}},
        {"no PDOL", "8408A000000333010101A50450025550", {}},
        {"PDOL without the reader qualifiers", "8408A000000333010101A5099F38069F02069F3704", {}},
        {"an object the database holds already",
         "8408A000000333010101A5179F380F9F66049F02069F1A025F2A029F37045F2D027A68", {{0x5F2D, hex("656E")}}},
        {"a PDOL asking for more than a command carries",
         "8408A000000333010101A5159F38129F66049F02069F1A025F2A029F3704DF01FF", {}},
    };
    // Each case hands over a hand-made FCI as BF35 and no card is in use, so a command sent at any
    // point would show in commands.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        Objects config = defaultConfig();
        // The 5F2D of the configuration is already in the database when the FCI brings its own
        // 5F2D, which is the case that counts as an object held already.
        for (const auto& o : c.extraConfig) setObject(config, o.first, o.second);
        h.start(h.act(config, purchase(), Bytes(), Tag::Create(tagName(0xBF35), hex(c.fci))));
        h.run();
        // Empty commands proves each problem is found while parsing the FCI or building the PDOL
        // data, before GET PROCESSING OPTIONS.
        EXPECT_TRUE(h.commands.empty());
        EXPECT_EQ(h.status(), 5);
        EXPECT_EQ(hexOf(h.ops()), "5020F0FF00F0FF00");
        EXPECT_EQ(children(h.lastOut()), std::set<std::uint32_t>{0xDF8129});
        // The combination must exist for the 9F45 check below to mean anything.
        ASSERT_NE(h.combination, nullptr);
        EXPECT_EQ(h.combination->Find(tagName(0x9F45)), nullptr) << "the combination stays a candidate";
    }
}

TEST(UnionPayStart, NoUnpredictableNumberEndsBeforeAnyCommand) {
    Harness h;
    h.useUnionPay();
    // With randomLength 2 instead of the 4 bytes the PDOL gives 9F37, the kernel has no
    // unpredictable number to send and ends with status 4 before any command.
    h.randomLength = 2;
    h.pay();
    EXPECT_TRUE(h.commands.empty());
    EXPECT_EQ(h.status(), 4);
}

TEST(UnionPayStart, SendsTheReaderQualifiersAndTheTerminalData) {
    Harness h;
    h.useUnionPay();
    h.pay();
    // In the expected command, 83 21 gives 33 bytes of data = 4+6+6+2+5+2+3+1+4, the command
    // length 23 (35) adds the two bytes of 83 21, and the final 00 is Le; the unpredictable number
    // is read back from the database because it is random.
    ASSERT_FALSE(h.commands.empty());
    // TTQ with byte 4 bit 80, amount, other amount, country, TVR, currency,
    // date, type, unpredictable number.
    EXPECT_EQ(hexOf(h.commands[0]),
              "80A8000023" "8321" "36004080" "000000000100" "000000000000" "0643" "0000000000" "0643" "251214" "00" +
                  hexOf(h.dbValue(0x9F37)) + "00");
}

// The activation's terminal data bring only what the activation may carry:
// an AIP among them is not stored, so the card's own is no repeat.
TEST(UnionPayStart, TerminalDataTakeOnlyWhatTheActivationMayCarry) {
    Harness h;
    h.useUnionPay();
    Objects terminal = purchase();
    // The terminal data bring an AIP of 0000 that must not be stored.
    setObject(terminal, 0x82, hex("0000"));
    h.pay(defaultConfig(), terminal);
    EXPECT_EQ(h.status(), 1);
    // Had the 0000 been stored, the card's 82 would be a second AIP and end the transaction, as
    // the quick-path case with an object twice ends with status 4.
    EXPECT_EQ(hexOf(h.dbValue(0x82)), "2000");
}

TEST(UnionPayGpo, StatusWordsAndLostCardsEndAsTheyShould) {
    struct Case {
        const char* what;
        CardAnswer answer;
        const char* ttq;
        int status;
        std::uint8_t message;  // 0: no DF8116
    } cases[] = {
        {"card lost", CardAnswer{{}, 1, 0}, "36004000", 7, 0x21},
        {"see the phone", CardAnswer{hex("6986"), 0, 0}, "36004000", 7, 0x20},
        {"refused, contact chip", CardAnswer{hex("6A82"), 0, 0}, "36004000", 6, 0x18},
        {"refused, contactless only", CardAnswer{hex("6A82"), 0, 0}, "26004000", 4, 0},
        {"empty answer", CardAnswer{hex("9000"), 0, 0}, "36004000", 4, 0},
        {"other template", CardAnswer{hex("7003820220009000"), 0, 0}, "36004000", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useUnionPay();
        // Only the GET PROCESSING OPTIONS command (instruction A8) gets the case's answer; every
        // case ends on that answer, so exactly one command is sent.
        h.answer = [&c](const Bytes& cmd) { return cmd[1] == 0xA8 ? c.answer : CardAnswer{}; };
        Objects config = defaultConfig();
        // For 6A82 the qualifiers choose the ending: 36004000 gives status 6 with message 18,
        // while 26004000 gives status 4 with no DF8116.
        setObject(config, 0x9F66, hex(c.ttq));
        h.pay(config);
        EXPECT_EQ(h.commands.size(), 1u);
        EXPECT_EQ(h.status(), c.status);
        if (c.message != 0) {
            ASSERT_FALSE(h.uis().empty());
            EXPECT_EQ(h.uis()[0][0], c.message);
        }
    }
}

// The quick path: the GET PROCESSING OPTIONS answer decides, or hands over
// to the records; the cards' records answer READ RECORD.
TEST(UnionPayGpo, QuickPathDecidesFromTheAnswerOrReadsTheRecords) {
    struct Case {
        const char* what;
        Bytes answer;
        int status;
        int records;
        const char* iad = nullptr;  // 9F10 then held; nullptr: not checked
        const char* ttq = nullptr;  // 9F66 of the configuration; nullptr: the default
    } cases[] = {
        {"online cryptogram", format2(quick("80")), 3, 0, "07010103A00000"},
        {"online cryptogram on an offline-only reader", format2(quick("80")), 2, 0, nullptr, "3E004000"},
        {"online cryptogram, records wanted", format2(quick("80") + "DF610180"), 4, 0},
        {"online cryptogram, card data bit clear", format2(quick("80") + "DF610100"), 3, 0},
        {"online cryptogram without track 2", format2(kAip + kAtc + kIad + kAc + "9F270180"), 4, 0},
        {"online cryptogram and an AFL", format2(quick("80") + "940410010101"), 2, 1},
        {"cryptogram type in the issuer data", format2(kAip + kAtc + kTrack2 + kIad + kAc), 3, 0},
        {"no cryptogram type anywhere", format2(kAip + kAtc + kTrack2 + "9F1003070101" + kAc), 4, 0},
        {"decline", format2(quick("00")), 2, 0},
        {"decline without the cryptogram", format2(kAip + kAtc + kTrack2 + kIad + "9F270100"), 4, 0},
        {"offline cryptogram without an AFL", format2(quick("40")), 4, 0},
        {"offline cryptogram, unsigned", format2(quick("40") + "940410010101"), 2, 1},
        {"offline cryptogram without the cryptogram", format2(kAip + kAtc + kIad + "9F270140" "940410010101"), 4, 0},
        {"reserved cryptogram", format2(quick("C0") + "940410010101"), 4, 1},
        {"an object twice", format2(quick("80") + kAtc), 4, 0},
        // An empty object is stored like any other: a second one is a duplicate.
        {"empty issuer application data", format2(kAip + kAtc + kTrack2 + "9F1000" + kAc + "9F270180"), 3, 0, ""},
        {"an empty object twice", format2(kAip + kAtc + kTrack2 + "9F1000" "9F1000" + kAc + "9F270180"), 4, 0},
        {"format 1 followed by another object", hex("80062000100101008201009000"), 4, 0},
        {"format 1, AIP and one AFL entry", hex("80062000100101019000"), 4, 1},
        {"format 1 of seven bytes", hex("8007200010010101009000"), 4, 0},
        {"AFL not of whole entries", format2(quick("40") + "94051001010100"), 4, 0},
        {"second AFL entry names SFI 31", format2(quick("40") + "940810010101F8010100"), 4, 0},
        {"AFL counts more records for authentication than it names", format2(quick("40") + "940410010102"), 4, 0},
        {"AFL starting at record 0", format2(quick("40") + "940410000101"), 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useUnionPay();
        // Only GET PROCESSING OPTIONS is scripted; READ RECORD still reaches the simulated card,
        // so an AFL entry 10 01 01 01 (SFI 0x10 >> 3 = 2, record 1 to 1, one for authentication)
        // gives one READ RECORD.
        h.answerGpo(c.answer);
        Objects config = defaultConfig();
        // 3E004000 on the offline-only reader turns the online cryptogram of the first case from
        // status 3 into a decline, status 2.
        if (c.ttq != nullptr) setObject(config, 0x9F66, hex(c.ttq));
        h.pay(config);
        EXPECT_EQ(h.status(), c.status);
        int records = 0;
        // Counts the READ RECORD instructions (B2) among the commands sent.
        for (std::uint8_t ins : h.instructions()) records += ins == 0xB2;
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(h.outs.size(), 1u);
        // The expected value is kIad without its tag and length 9F10 07; the empty case checks
        // that a 9F10 of length zero is still held (not null, empty value).
        if (c.iad != nullptr) {
            ASSERT_NE(h.db(0x9F10), nullptr);
            EXPECT_EQ(hexOf(h.dbValue(0x9F10)), c.iad);
        }
    }
}

// A format 1 answer does not replace an AIP the card gave in its FCI.
// The exported parsers compare the answer with the accepted list their
// caller hands in, and keep it.
TEST(UnionPayGpo, ResponseParsersCompareWithTheCallersList) {
    Harness h;
    kernel_test::expectCallersList(
        [&h](const Bytes& answer, std::list<Tag*>& accepted) {
            // parseCardResponseTags is given the answer from its third byte,
            // parseCardResponseHelper the whole answer; both must compare with the accepted list
            // they are handed and keep it.
            return h.upay.parseCardResponseTags(answer.data() + 2, int(answer.size() - 2), accepted);
        },
        kernel_test::CallersList::Compared);
    kernel_test::expectCallersList(
        [&h](const Bytes& answer, std::list<Tag*>& accepted) {
            return h.upay.parseCardResponseHelper(answer.data(), int(answer.size()), accepted);
        },
        kernel_test::CallersList::Compared);
}

TEST(UnionPayGpo, Format1AfterAnAipOfTheFciEnds) {
    Harness h;
    h.useUnionPay();
    h.answerGpo(hex("80062000100101019000"));
    // The FCI's A5 carries the PDOL and then 82 2000, so an AIP is held before GET PROCESSING
    // OPTIONS; the format 1 answer brings a second AIP and the kernel ends with status 4 after
    // that single command.
    h.start(h.act(defaultConfig(), purchase(), Bytes(),
                  Tag::Create(tagName(0xBF35), hex("8408A000000333010101A51F9F38189F66049F02069F03069F1A0295055F2A02"
                                                   "9A039C019F370482022000"))));
    h.run();
    EXPECT_EQ(h.status(), 4);
    EXPECT_EQ(h.instructions(), std::vector<std::uint8_t>{0xA8});
}

TEST(UnionPayRecords, LostCardAndStopWhileReading) {
    for (int l1 : {0, 1}) {
        SCOPED_TRACE(l1);
        Harness h;
        h.useUnionPay();
        h.answer = [l1](const Bytes& cmd) {
            CardAnswer a;
            // cmd[2] is P1, the record number of READ RECORD: only the command for record 2 gets
            // the scripted answer, the others reach the card.
            if (cmd[1] == 0xB2 && cmd[2] == 0x02) {
                a.l1Error = l1;
                // With l1 set the card is lost and no bytes come back; otherwise the card answers
                // 6A83.
                a.rapdu = l1 ? Bytes{} : hex("6A83");
            }
            return a;
        };
        h.pay();
        EXPECT_EQ(h.status(), l1 ? 7 : 4) << "TRY AGAIN, or END APPLICATION for a record the card refuses";
        if (l1) {
            // The lost card's message, then the restart's own request.
            const std::vector<Bytes> uis = h.uis();
            // A lost card during the reading gives two DF8116 objects, the lost card's message
            // first and the restart's request second.
            ASSERT_EQ(uis.size(), 2u);
            EXPECT_EQ(hexOf(Bytes(uis[0].begin(), uis[0].begin() + 2)), "2105");
            EXPECT_EQ(uis[1].at(1), 0x02);
            EXPECT_EQ(h.ops().at(1) >> 4, 0x1) << "start B";
        }
    }
    Harness h;
    h.useUnionPay();
    // hold keeps each READ RECORD unanswered, so the kernel is still waiting and no outcome exists
    // yet.
    h.hold = [](const Bytes& cmd) { return cmd[1] == 0xB2; };
    h.pay();
    EXPECT_TRUE(h.outs.empty());
    // STOP reaches the kernel while it waits for a record; after run() it ends with status 4.
    h.post(Tag::Create(tagname::STOP));
    h.run();
    EXPECT_EQ(h.status(), 4);
}

// An expired card is caught after the record that holds its expiry date,
// before any further record; a card that expires on the transaction's day
// is not expired.
TEST(UnionPayRecords, ExpiredCardGoesOnlineOnlyWhenTheCardAllowsIt) {
    struct Case {
        const char* expiry;
        const char* ctq;
        int status;
        std::size_t commands;
    } cases[] = {{"251130", "0000", 2, 2}, {"251130", "0800", 3, 2}, {"251214", "0000", 1, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expiry) + " " + c.ctq);
        Harness h;
        h.useUnionPay("unionpay_fdda.json", {{"\"5F24\": \"271231\"", std::string("\"5F24\": \"") + c.expiry + "\""},
                                             {"\"9F6C\": \"0000\"", std::string("\"9F6C\": \"") + c.ctq + "\""}});
        h.pay();
        EXPECT_EQ(h.status(), c.status);
        EXPECT_EQ(h.instructions().size(), c.commands) << "GET PROCESSING OPTIONS, then the records read";
        EXPECT_EQ(h.outs.size(), 1u);
    }
}

TEST(UnionPayRecords, CardOnTheExceptionFileIsDeclined) {
    Harness h;
    h.useUnionPay();
    // Two entries, one for another PAN and one for the card's PAN 6230000000000000016 with an F
    // pad; only the second matches the card.
    h.installExceptionFile({{"6230000000000000099F", "01"}, {"6230000000000000016F", "01"}});
    h.pay();
    EXPECT_EQ(h.status(), 2);
    // Five commands means the decline comes after all four records, not when the record with the
    // PAN arrives.
    EXPECT_EQ(h.instructions().size(), 5u) << "declined once every record is in";
}

// The limit of the static data bounds the records: a record of SFI 11 and
// above that would pass it is left out and told so ("RAD.21"); the AIP
// joins after the last record whatever the size.
TEST(UnionPayRecords, StaticDataLimitBoundsTheRecordsOnly) {
    struct Case {
        const char* what;
        const char* afl;
        std::size_t held;     // bytes of static data before the record
        std::string record;   // with SW1 SW2
        std::size_t after;    // bytes of static data then
        std::vector<std::string> lines;
        const char* never;
    } cases[] = {
        {"a later record past the limit", "58010101", 2000, "702FDF302C" + std::string(88, '1') + "9000", 2000,
         {"RAD.19", "RAD.22", "RAD.21", "RAD.25"}, "RAD.24"},
        {"the AIP past the limit", "08010101", 2044, "70049F4A0182" "9000", 2050,
         {"RAD.19", "RAD.20", "RAD.25", "RAD.26", "RAD.27"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        startValues(h);
        h.database.SetTag(Tag::Create(tagName(0x82), hex("2000")));
        // 58010101 names SFI 11 (0x58 >> 3) and 08010101 SFI 1, one record each; the SFI decides
        // whether the record counts against the limit.
        h.upay.lists[UnionPay::AFL_WORK] = hex(c.afl);
        // Filler bytes stand for the static data gathered so far; 2044 + the 4-byte record value
        // 9F4A0182 (without 70 04) = 2048, then the 2-byte AIP gives the expected 2050.
        h.upay.lists[UnionPay::STATIC_DATA] = Bytes(c.held, 0xA5);
        // With the state set to waiting for a record, the record is handed straight to
        // upay_state_rad as the READ RECORD answer would arrive.
        h.state = UnionPay::WAIT_READ_RECORD;
        // writtenWhile keeps the debug text written during the call; the case's labels must appear
        // in that order and the never label not at all.
        const std::string written = kernel_test::writtenWhile(
            [&] { h.upay.upay_state_rad(Tag::Create(tagname::RA, hex(c.record), true)); });
        const Bytes& data = h.upay.lists[UnionPay::STATIC_DATA];
        EXPECT_EQ(data.size(), c.after);
        // The AIP check only applies when the static data grew.
        if (c.after > c.held) {
            EXPECT_EQ(hexOf(Bytes(data.end() - 2, data.end())), "2000") << "the AIP last";
        }
        EXPECT_EQ(kernel_test::labelsOutOfOrder(written, c.lines), "");
        const std::vector<std::string> lines = kernel_test::debugLines(written);
        if (c.never != nullptr) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), c.never), 0);
        }
    }
}

TEST(UnionPayCvm, QualifiersChooseTheMethod) {
    struct Case {
        const char* what;
        const char* amount;  // empty: absent
        const char* ttq;
        const char* ctq;     // empty: absent
        const char* card;    // 9F69; empty: absent
        const char* cid;
        int result;
        std::uint8_t cvm;
        // The default limit equals the amount of the at-the-limit cases, so those need a method,
        // while 000000010000 below it gets 00.
        const char* limit = "000000030000";  // DF8126; empty: absent
    } cases[] = {
        {"below the CVM limit", "000000010000", "36004000", "", "", "40", 1, 0x00},
        {"at the limit, signature", "000000030000", "22004000", "", "", "40", 1, 0x10},
        {"at the limit, online PIN", "000000030000", "24004000", "", "", "40", 1, 0x20},
        {"at the limit, no method", "000000030000", "20004000", "", "", "40", 0, 0xF0},
        {"no amount: the rules decide", "", "22004000", "", "", "40", 1, 0x10},
        {"no CVM limit: the rules decide", "000000010000", "22004000", "", "", "40", 1, 0x10, ""},
        {"card wants online PIN", "000000030000", "26004000", "8000", "", "40", 1, 0x20},
        {"card wants online PIN, reader has none", "000000030000", "22004000", "8000", "", "40", 0, 0xF0},
        {"verified on the device, signed copy matches", "000000030000", "26004000", "0080", "01A1B2C3D4008000", "40",
         1, 0x30},
        {"verified on the device, signed copy differs", "000000030000", "26004000", "0080", "01A1B2C3D4000000", "40",
         0, 0xF0},
        {"verified on the device, online, no copy", "000000030000", "26004000", "0080", "", "80", 1, 0x30},
        {"verified on the device, offline, no copy", "000000030000", "26004000", "0080", "", "40", 0, 0xF0},
        {"card wants a signature", "000000030000", "22004000", "4000", "", "40", 1, 0x10},
        {"card wants a signature, reader has none", "000000030000", "24004000", "4000", "", "40", 0, 0xF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        startValues(h);
        // Empty strings skip the object, so an empty field leaves it absent from the database.
        auto set = [&h](std::uint32_t name, const char* value) {
            if (std::string(value).empty()) return;
            h.database.SetTag(Tag::Create(tagName(name), hex(value)));
        };
        set(0x9F02, c.amount);
        set(0xDF8126, c.limit);
        set(0x9F66, c.ttq);
        set(0x9F6C, c.ctq);
        set(0x9F69, c.card);
        set(0x9F27, c.cid);
        // The method is read from byte 3 of DF8129, which startValues set to F0; each case with
        // result 0 expects F0 there.
        EXPECT_EQ(h.upay.upay_cvm(), c.result);
        EXPECT_EQ(h.database.Get(kOps)->value.at(3), c.cvm);
    }
}

namespace {

struct UpayStep {
    const char* what;
    std::function<void(UnionPay&)> call;
};

// Lists kernel steps as callables for the frame test, including each waiting state reached through
// dispatch with a 9000 answer and with a card-lost response.
std::vector<UpayStep> everyUpayStep() {
    // An empty template 77, handed to both card-answer parsers.
    const Bytes body = hex("7700");
    std::vector<UpayStep> steps = {
        {"start", [](UnionPay& u) { u.state_started_upay(Tag::Create(tagname::ACT)); }},
        {"reset", [](UnionPay& u) { u.reset(); }},
        {"try again", [](UnionPay& u) { u.upay_try_again(); }},
        {"try again, second form", [](UnionPay& u) { u.upay_try_again2(); }},
        {"declined", [](UnionPay& u) { u.upay_declined(); }},
        {"another interface", [](UnionPay& u) { u.upay_try_another_interface(); }},
        {"select next", [](UnionPay& u) { u.upay_select_next(); }},
        {"end application", [](UnionPay& u) { u.upay_end_application(); }},
        {"approved", [](UnionPay& u) { u.upay_approved(); }},
        {"online request", [](UnionPay& u) { u.upay_online_request(); }},
        {"data record", [](UnionPay& u) { u.upay_make_data_record(); }},
        {"FCI", [](UnionPay& u) { u.parseAndStoreFci(Tag::Create(tagName(0x6F))); }},
        {"card answer",
         [body](UnionPay& u) {
             std::list<Tag*> out;
             u.parseCardResponseTags(body.data(), int(body.size()), out);
         }},
        {"card answer, one template",
         [body](UnionPay& u) {
             std::list<Tag*> out;
             u.parseCardResponseHelper(body.data(), int(body.size()), out);
         }},
        {"answer stored", [](UnionPay& u) { u.parseAndStoreCardResponse(hex("77009000")); }},
        {"reading ends", [](UnionPay& u) { u.upay_read_complete(); }},
        {"offline authentication", [](UnionPay& u) { u.upay_oda(); }},
        {"online", [](UnionPay& u) { u.upay_online_processing(); }},
        {"cardholder verification", [](UnionPay& u) { u.upay_cvm(); }},
        {"fast DDA", [](UnionPay& u) { u.upay_fdda(); }},
        {"keys", [](UnionPay& u) { u.retrieveKeys(); }},
    };
    // The loop relies on the waiting states being consecutive values from WAIT_GPO to
    // WAIT_READ_RECORD.
    for (int state = UnionPay::WAIT_GPO; state <= UnionPay::WAIT_READ_RECORD; ++state) {
        steps.push_back({"a waiting state, answered",
                         [state](UnionPay& u) { u.dispatch(state, Tag::Create(tagname::RA, hex("9000"))); }});
        steps.push_back({"a waiting state, card lost", [state](UnionPay& u) { u.dispatch(state, Tag::CreateL1RSP(0x02)); }});
    }
    return steps;
}

}  // namespace

// A host may call any step at any time: before any transaction, and after
// reset; each ends without a transaction's objects.
TEST(UpayFrame, EveryStepCalledOutsideATransactionEnds) {
    // One harness at a time: each one empties the tag pool when it goes.
    for (const UpayStep& s : everyUpayStep()) {
        SCOPED_TRACE(std::string("before any transaction: ") + s.what);
        Harness fresh;
        fresh.refuseEveryCommand();
        // The harness is recorded before the call so expectStepEnded can compare it after.
        const kernel_test::StepStart before = kernel_test::stepStart(fresh);
        s.call(fresh.upay);
        fresh.run();
        kernel_test::expectStepEnded(fresh, before, false);
    }
    // The second half runs on a harness that has completed a payment, so each step meets the
    // leftovers of a real transaction after reset.
    Harness paid;
    paid.useUnionPay();
    paid.pay();
    ASSERT_NE(paid.status(), -1);
    paid.refuseEveryCommand();
    for (const UpayStep& s : everyUpayStep()) {
        SCOPED_TRACE(std::string("after reset: ") + s.what);
        // Reset and state 0 before each step, so one step's outcome does not reach the next.
        paid.upay.reset();
        paid.state = 0;
        const kernel_test::StepStart before = kernel_test::stepStart(paid);
        s.call(paid.upay);
        paid.run();
        kernel_test::expectStepEnded(paid, before);
    }
}

// After the records only a transaction certificate goes on to an offline
// approval: an application cryptogram declines, and a reserved cryptogram
// or none gives no decision to act on. The card's signed data are good.
TEST(UpayRecords, CryptogramAfterTheRecordsDecidesTheEnding) {
    struct Case {
        const char* cid;  // 9F27 then; empty: an empty one
        int status;
    } cases[] = {{"40", 1}, {"00", 2}, {"C0", 4}, {"", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cid);
        Harness h;
        h.useUnionPay();
        h.pay();
        // A full approved payment first, so the database holds the card's records and signed data;
        // only 9F27 is then replaced and offline authentication run again.
        ASSERT_EQ(h.status(), 1);
        // State 0 makes the kernel idle before upay_oda is called directly.
        h.state = 0;
        // An empty cid gives a 9F27 of length zero, which ends with status 4 like the reserved C0.
        h.database.SetTag(Tag::Create(tagName(0x9F27), hex(c.cid)));
        h.upay.upay_oda();
        h.run();
        EXPECT_EQ(h.status(), c.status);
    }
}

// A host that calls a step after the records goes on to the steps after
// it, as the kernel itself does, up to the outcome.
TEST(UpayRecords, EachStepCalledDirectlyGoesOnToTheNext) {
    struct Case {
        const char* what;
        std::function<void(UnionPay&)> step;
    } cases[] = {
        {"reading ends", [](UnionPay& u) { u.upay_read_complete(); }},
        {"offline authentication", [](UnionPay& u) { u.upay_oda(); }},
        {"online", [](UnionPay& u) { u.upay_online_processing(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useUnionPay();
        h.pay();
        ASSERT_NE(h.status(), -1);
        // Outcomes are counted first, so the check is that exactly one more arrives after the
        // step.
        const std::size_t outs = h.outs.size();
        h.state = 0;
        c.step(h.upay);
        h.run();
        EXPECT_EQ(h.outs.size(), outs + 1) << "on to the outcome";
    }
}
