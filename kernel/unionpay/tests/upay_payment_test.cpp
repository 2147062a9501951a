// Whole UnionPay transactions against the simulated cards: the quick path
// that ends on the GET PROCESSING OPTIONS answer, the record path with fast
// DDA, a signature the terminal cannot check, and transactions in a row.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "debug_capture.h"
#include "upay_harness.h"

using namespace upay_test;

namespace {

TEST(UnionPayPayment, EachCardDecisionEndsTheTransaction) {
    struct Case {
        const char* profile;
        int status;
        const char* ops;
        std::uint8_t message;
        const char* cid;
        int records;  // READ RECORD commands sent
    } cases[] = {
        {"unionpay_fdda.json", 1, "10F0F000A8F0FF00", 0x03, "40", 4},
        {"unionpay_arqc.json", 3, "30F0F000A0F0FF00", 0x1B, "80", 0},
        {"unionpay_aac.json", 2, "20F0F0F000F0FF00", 0x07, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        Harness h;
        h.useUnionPay(c.profile);
        h.pay();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), c.status);
        EXPECT_EQ(hexOf(h.ops()), c.ops);
        ASSERT_EQ(h.uis().size(), 1u);
        EXPECT_EQ(h.uis()[0][0], c.message);
        int records = 0;
        for (std::uint8_t ins : h.instructions()) records += ins == 0xB2;
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(h.instructions()[0], 0xA8);
        if (std::string(c.cid).empty()) {
            EXPECT_EQ(h.lastOut()->Find(tagName(0xFF8105)), nullptr) << "a decline carries no data record";
            continue;
        }
        EXPECT_EQ(hexOf(h.inRecord(0x9F27)), c.cid);
        EXPECT_EQ(hexOf(h.inRecord(0x9F39)), "07");
        EXPECT_EQ(hexOf(h.inRecord(0x9F02)), "000000000100");
        EXPECT_EQ(h.inRecord(0x9F26).size(), 8u);
        EXPECT_EQ(h.inRecord(0x9F37).size(), 4u);
        EXPECT_EQ(h.inRecord(0xDF8129), h.ops());
        EXPECT_EQ(hexOf(h.inRecord(0x57)).substr(0, 19), "6230000000000000016");
    }
}

// The terminal's reader qualifiers ask for an online cryptogram: the card
// signs its ARQC in the online format, and after its records the kernel
// checks that signature before going online.
TEST(UnionPayPayment, OnlineCryptogramWithSignedDataGoesOnlineAfterTheRecords) {
    Harness h;
    h.useUnionPay();
    h.pay(defaultConfig(), purchase(), hex("0036804000"));
    EXPECT_EQ(h.status(), 3);
    EXPECT_EQ(hexOf(h.inRecord(0x9F27)), "80");
    EXPECT_EQ(h.instructions().size(), 5u) << "GET PROCESSING OPTIONS and four records";
    // The GET PROCESSING OPTIONS data carry the qualifiers of the
    // pre-processing, with the kernel's own bit in byte 4.
    EXPECT_EQ(hexOf(h.commands[0]).substr(14, 8), "36804080");
}

// The signed data fail when the static data differ from what the ICC
// certificate covers: the card and terminal qualifiers decide.
TEST(UnionPayPayment, FailedSignatureFollowsTheCardQualifiers) {
    struct Case {
        const char* what;
        const char* ctq;
        const char* ttq;
        int status;
    } cases[] = {
        {"no qualifier: declined", "0000", "36004000", 2},
        {"online if the check fails", "2000", "36004000", 3},
        {"online wanted, offline-only reader", "2000", "3E004000", 2},
        {"online wanted, offline-only reader, other interface next", "3000", "3E004000", 6},
        {"other interface if the check fails", "1000", "36004000", 6},
        {"other interface, reader without contact chip", "1000", "26004000", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useCardEdited("unionpay_fdda.json", {{"\"9F6C\": \"0000\"", std::string("\"9F6C\": \"") + c.ctq + "\""}},
                        [](cardsim::EmvProfile& p) { p.applications.at(0).records.at(0).encoded.back() ^= 0x01; });
        Objects config = defaultConfig();
        setObject(config, 0x9F66, hex(c.ttq));
        h.pay(config);
        EXPECT_EQ(h.status(), c.status);
    }
}

// Keys and signatures the terminal refuses, one fault per card.
TEST(UnionPayPayment, RefusedKeysOrSignaturesNeverApproveOffline) {
    typedef std::function<void(cardsim::EmvProfile&)> Tweak;
    struct Case {
        const char* what;
        Edits edits;
        Tweak tweak;
        bool noCaKey;
    } cases[] = {
        {"ICC certificate expired last month", {{"\"icc_expiry\": \"1249\"", "\"icc_expiry\": \"1125\""}}, {}, false},
        {"issuer certificate expired last month", {{"\"issuer_expiry\": \"1249\"", "\"issuer_expiry\": \"1125\""}}, {},
         false},
        {"no CA key for the card", {}, {}, true},
        {"card does not ask for fast DDA", {{"\"9F69\": \"01A1B2C3D4000000\"", "\"9F69\": \"02A1B2C3D4000000\""}}, {},
         false},
        {"no signed data", {{"\"sign\": true", "\"sign\": false"}}, {}, false},
        {"signed data of another format", {{"\"sign\": true", "\"sign\": true, \"sdad_format\": \"95\""}}, {}, false},
        {"tag list other than the AIP", {},
         [](cardsim::EmvProfile& p) { p.applications.at(0).records.at(3).encoded = hex("70069F4A03829F07"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useCardEdited("unionpay_fdda.json", c.edits, c.tweak);
        if (c.noCaKey) h.config->Find(tagName(0xBF33))->Find(tagName(0xBF36))->Find(tagName(0x9F36))->value = hex("A000000999");
        h.pay();
        EXPECT_EQ(h.status(), 2) << "CTQ 0000: a failed check declines";
    }
    // The same card as issued approves.
    Harness h;
    h.useUnionPay();
    h.pay();
    EXPECT_EQ(h.status(), 1);
}

// Nothing of one transaction's signed data reaches the next one: the same
// kernel object approves twice in a row, with and without a reset between.
TEST(UnionPayPayment, TransactionsInARowEachAuthenticateTheirOwnData) {
    Harness h;
    h.useUnionPay();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        if (i == 2) h.upay.reset();
        h.reselectCard();
        h.outs.clear();
        h.pay();
        EXPECT_EQ(h.status(), 1);
    }
}

// With debug output on, a card whose PDOL asks for its PAN and track 2 has
// neither written in clear, on the record path and the quick path.
TEST(UnionPayPayment, DebugOutputNeverShowsCardDataInClear) {
    kernel_test::DebugCapture capture;
    for (const char* profile : {"unionpay_fdda.json", "unionpay_arqc.json"}) {
        Harness h;
        h.useUnionPay(profile, {{"9F66049F02069F03069F1A0295055F2A029A039C019F3704",
                                 "9F66049F02069F03069F1A0295055F2A029A039C019F37045A0A5713"}});
        h.pay();
        EXPECT_GT(h.status(), 0);
    }
    const std::string out = capture.text();
    EXPECT_NE(out.find("RAD.29"), std::string::npos) << "debug lines were written";
    for (const char* clear : {"6230000000000000016", "D27122011234567890", "554E494F4E504159"}) {
        EXPECT_FALSE(kernel_test::showsInClear(out, clear)) << clear << "\n" << kernel_test::linesShowing(out, clear);
    }
    EXPECT_EQ(out.find("UNIONPAY CARDHLD"), std::string::npos);
}

}  // namespace
