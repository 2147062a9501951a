// Whole payments with the simulated Gemalto card: the paths the card's
// answers choose, restrictions, cardholder verification and velocity
// checking, action analysis, and offline data authentication whose
// failures the outcome reports.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "cardsim/bytes.h"
#include "debug_capture.h"
#include "gmt_harness.h"

using namespace gmt_test;

namespace {

// The card with its answer to GET PROCESSING OPTIONS and GENERATE AC carrying this card byte.
Edits cardByte(const char* c5) {
    const std::string was = "\"extra\": { \"C5\": \"80\" }";
    const std::string now = std::string("\"extra\": { \"C5\": \"") + c5 + "\" }";
    return {{was, now}, {was, now}};
}

Bytes tvr(Harness& h) { return h.dbValue(0x95); }

// Whether the display was asked to show "card read OK, please remove card".
bool removeCardShown(Harness& h) {
    for (Tag* m : h.messages) {
        Tag* ui = m->Find(tagName(0xDF8116));
        if (ui != nullptr && ui->value.size() >= 2 && ui->value[0] == 0x17 && ui->value[1] == 0x04) return true;
    }
    return false;
}

}  // namespace

TEST(GemaltoPayment, CardByteOfGetProcessingOptionsChoosesThePath) {
    struct Case {
        const char* c5;
        bool withOptions;  // DF8102 in the configuration
        int status;
        std::uint8_t message;
        bool generateAc;
        bool echoFlag = false;  // DF8106 = 1 with no ECHO answer held: passed over
    } cases[] = {
        {"80", true, 1, 0x03, true},    // no CVM: approved
        {"40", true, 1, 0x03, true},    // not declined: either bit of C0 goes on
        {"80", true, 1, 0x03, true, true},
        {"A4", true, 6, 0x18, false},   // another interface wins over on-device CVM
        {"84", true, 4, 0x20, false},   // on-device CVM
        {"00", false, 2, 0x07, false},  // declined by the card, no options: no records read
        {"00", true, 2, 0x07, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.c5) + (c.echoFlag ? ", DF8106 = 1" : ""));
        Harness h;
        h.useGemalto(cardByte(c.c5));
        Objects config = defaultConfig();
        if (!c.withOptions) config.erase(config.begin() + 1);
        if (c.echoFlag) set(config, 0xDF8106, hex("01"));
        h.pay(config);
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        const Bytes ui = h.ui();
        ASSERT_FALSE(ui.empty());
        EXPECT_EQ(ui[0], c.message);
        const auto ins = h.instructions();
        ASSERT_FALSE(ins.empty());
        EXPECT_EQ(ins.front(), 0xA8);
        EXPECT_EQ(std::count(ins.begin(), ins.end(), 0xAE), c.generateAc ? 1 : 0);
        if (!c.generateAc) {
            EXPECT_EQ(ins, (std::vector<std::uint8_t>{0xA8}));
        }
    }
}

// Card answers, and card data, that end the transaction on a card error:
// SELECT NEXT, start C.
TEST(GemaltoPayment, CardAnswersThatEndTheTransaction) {
    struct Case {
        const char* what;
        std::uint8_t ins;    // the command answered so; 0: the card answers all
        const char* answer;
        Edits edits;
        std::vector<std::string> labels = {};  // step labels printed in this order
    } cases[] = {
        {"GET PROCESSING OPTIONS refused", 0xA8, "6985", {}},
        {"format 1", 0xA8, "800479000801010190 00", {}},
        {"no AFL", 0xA8, "770682027900C501809000", {}},
        {"AFL not whole entries", 0xA8, "770A820279009403080101C501809000", {}},
        {"C5 twice", 0xA8, "771082027900940408010101C50180C501809000", {},
         {"K6.4-1", "Duplicate tag in response", "K6.4-3", "K21.1"}},
        {"a cryptogram of the reserved type C0", 0xAE,
         "7717 9F2701C0 9F36020008 9F4B08A1A2A3A4A5A6A7A8 C50180 9000", {}},
        {"a CDOL1 asking for more than one command carries", 0, "", {{"9F37049814\"", "9F37049814DF7FFF\""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useGemalto(c.edits);
        std::string text(c.answer);
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        const std::uint8_t ins = c.ins;
        h.answer = [text, ins](const Bytes& cmd) {
            CardAnswer r;
            if (ins != 0 && cmd[1] == ins) r.rapdu = hex(text);
            return r;
        };
        std::string out;
        {
            kernel_test::DebugCapture capture;
            h.pay();
            out = capture.text();
        }
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(hexOf(h.ops()), "5020F0F000F0FF00") << "SELECT NEXT, start C";
        EXPECT_EQ(kernel_test::labelsInOrder(kernel_test::writtenLines(out), c.labels), "");
        if (ins == 0) {
            const auto sent = h.instructions();
            EXPECT_EQ(std::count(sent.begin(), sent.end(), 0xAE), 0) << "no GENERATE AC";
        }
    }
}

// The card's CDOL1 asks for the TC hash value 98: with no TDOL kept, the
// SHA-1 of no bytes.
TEST(GemaltoPayment, TheTcHashValueIsTheHashOfNoBytes) {
    Harness h;
    h.useGemalto();
    h.pay();
    ASSERT_EQ(h.status(), 1) << hexOf(h.ops());
    Bytes gac;
    for (const Bytes& c : h.commands)
        if (c[1] == 0xAE) gac = c;
    ASSERT_GT(gac.size(), 5u);
    const Bytes data(gac.begin() + 5, gac.begin() + 5 + gac[4]);
    EXPECT_EQ(hexOf(cardsim::dolValue(h.dbValue(0x8C), data, 0x98)), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(GemaltoPayment, LevelOneErrorsGiveTryAgainOrAnUnknownResult) {
    for (bool recoveryAllowed : {false, true}) {
        SCOPED_TRACE(recoveryAllowed);
        Harness h;
        h.useGemalto();
        h.answer = [](const Bytes& c) {
            CardAnswer r;
            if (c[1] == 0xAE) r.l1Error = 1;
            return r;
        };
        Objects config = defaultConfig();
        // Recovery needs 9F75 before the card is read, and the terminal's consent (DF8102 byte 3 bit 20).
        if (recoveryAllowed) {
            set(config, 0xDF8102, hex("1600204869"));
            set(config, 0x9F75, hex("01"));
        }
        h.pay(config);
        EXPECT_EQ(hexOf(h.ops()), "7010F0F080F01300");
        EXPECT_EQ(h.dbValue(0xDF8104), recoveryAllowed ? hex("01") : hex("00"));
    }
}

TEST(GemaltoPayment, RecordsCollectTheSignedDataAndCheckWhatIsMandatory) {
    Harness h;
    h.useGemalto();
    h.pay();
    ASSERT_EQ(h.status(), 1) << hexOf(h.ops());
    // The signed record's value, then the AIP named by the tag list.
    const Bytes& oda = h.gmt.lists[Gemalto::ODA_DATA];
    const Bytes& record = h.card->profile().applications[0].records[0].encoded;
    ASSERT_GT(oda.size(), 2u);
    EXPECT_EQ(Bytes(oda.end() - 2, oda.end()), hex("7900"));
    EXPECT_EQ(oda.size(), record.size() - 3 + 2);

    Harness missing;
    missing.useCard("gemalto_cda.json");
    Objects config = defaultConfig();
    set(config, 0xDF8108, hex("9F4C08"));  // a tag the card never gives
    missing.pay(config);
    EXPECT_EQ(hexOf(missing.ops()), "5020F0F000F0FF00");
}

// The velocity check reads the counters; the card's own counter in its
// GENERATE AC answer replaces the one read, so the payment goes on. Each
// finding prints its step's label. A counter lost or not given as asked
// counts as not read.
TEST(GemaltoPayment, VelocityCheckingSetsItsTvrBits) {
    struct Case {
        const char* lastOnline;  // null: the card refuses to give it
        std::uint8_t tvr2, tvr4;
        std::vector<std::string> labels;
        std::uint8_t lost = 0x00;     // P2 of the GET DATA whose answer is lost
        const char* atc = nullptr;    // the answer to GET DATA 9F36, in place of the card's
        std::uint8_t tvr1 = 0x00;     // TVR byte 1 bits set besides
        Edits edits = {};
    } cases[] = {
        {"0003", 0x00, 0x00, {"K12.4-10", "9.2.13"}},
        {"0001", 0x00, 0x40, {"K12.4-10", "K12.4-16", "9.2.13"}},
        {"0000", 0x08, 0x40, {"K12.4-10", "K12.4-16", "K12.4-18", "9.2.13"}},
        {"0009", 0x00, 0x60, {"K12.4-10", "K12.4-13", "9.2.13"}},
        // A last online counter whose low byte alone is zero is no new card.
        {"0100", 0x00, 0x60, {"K12.4-10", "K12.4-13", "9.2.13"}},
        // The card's ATC is 0007: differences equal to a limit do not pass it.
        {"0002", 0x00, 0x00, {"K12.4-10", "9.2.13"}},
        {"0006", 0x00, 0x40, {"K12.4-10", "K12.4-16", "9.2.13"}, 0x00, "9F360200109000"},
        {nullptr, 0x00, 0x60, {"K12.4-9", "K12.4-19", "K12.4-21", "9.2.13"}, 0x00, nullptr, 0x20},
        {"0003", 0x00, 0x60, {"K12.4-1", "K12.4-5", "K12.4-6", "K12.4-10", "K12.4-11", "9.2.13"}, 0x36, nullptr, 0x28},
        {"0003", 0x00, 0x60, {"K12.4-5", "K12.4-7", "K12.4-21", "9.2.13"}, 0x13, nullptr, 0x20},
        {"0003", 0x00, 0x60, {"K12.4-2", "K12.4-3", "K12.4-5", "K12.4-6", "K12.4-10", "K12.4-11", "9.2.13"}, 0x00,
         "9F360300000A9000", 0x20},
        {"0003", 0x00, 0x00, {"9.2.12", "K12.4", "GOTO TAA", "9.2.13"}, 0x00, nullptr, 0x00,
         {{"\"9F0F\", \"9F14\", ", "\"9F0F\", "}}},
        // The counters are binary: 0010 - 0008 is 8, above both limits.
        {"0008", 0x00, 0x60, {"K12.4-10", "K12.4-16", "K12.4-17", "9.2.13"}, 0x00, "9F360200109000", 0x00,
         {{"\"9F14\": \"05\"", "\"9F14\": \"01\""}, {"\"9F23\": \"0A\"", "\"9F23\": \"05\""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastOnline != nullptr ? c.lastOnline : "refused");
        SCOPED_TRACE(c.labels.front());
        Harness h;
        const std::string last = c.lastOnline != nullptr ? c.lastOnline : "";
        h.useCardEdited("gemalto_cda.json", c.edits, [last](cardsim::EmvProfile& p) {
            if (!last.empty()) p.applications[0].data[0x9F13] = hex(last);
        });
        const bool refused = c.lastOnline == nullptr;
        const std::uint8_t lost = c.lost;
        const std::string atc = c.atc != nullptr ? c.atc : "";
        h.answer = [refused, lost, atc](const Bytes& cmd) {
            CardAnswer r;
            if (cmd[1] != 0xCA || cmd[2] != 0x9F) return r;
            if (cmd[3] == lost) r.l1Error = 1;
            else if (cmd[3] == 0x13 && refused) r.rapdu = hex("6A88");
            else if (cmd[3] == 0x36 && !atc.empty()) r.rapdu = hex(atc);
            return r;
        };
        std::string out;
        {
            kernel_test::DebugCapture capture;
            h.pay();
            out = capture.text();
        }
        ASSERT_FALSE(h.outs.empty());
        EXPECT_NE(h.status(), 5) << "the card's counter is no duplicate";
        EXPECT_EQ(tvr(h)[0], c.tvr1);
        EXPECT_EQ(tvr(h)[1], c.tvr2);
        EXPECT_EQ(tvr(h)[3], c.tvr4);
        EXPECT_EQ(kernel_test::labelsInOrder(kernel_test::writtenLines(out), c.labels), "");
        const auto ins = h.instructions();
        const bool velocity = std::count(c.labels.begin(), c.labels.end(), "GOTO TAA") == 0;
        EXPECT_EQ(std::count(ins.begin(), ins.end(), 0xCA), velocity ? 4 : 2) << "the counters, then the balance";
    }
}

TEST(GemaltoPayment, CardholderVerificationFromTheCardByteAndTheCvmList) {
    struct Case {
        const char* what;
        const char* c5;
        std::uint8_t indicators;  // entry point's pre-processing
        const char* cvmList;      // empty: the card's
        const char* cvmResults;
        std::uint8_t tvr3;
        const char* options = nullptr;  // DF8102; null: the default
        std::vector<std::string> labels = {};  // step labels printed in this order
    } cases[] = {
        {"signature", "81", 0x00, "", "1E0000", 0x00},
        {"online PIN", "82", 0x00, "", "020000", 0x04},
        {"confirmation code", "85", 0x00, "", "240002", 0x00},
        {"no CVM, required", "80", 0x10, "", "1F0000", 0x80},
        // The rule's code without its two high bits.
        {"CVM list: enciphered PIN online", "83", 0x00, "", "020300", 0x04, nullptr,
         {"CVM-6 cnt = 3, sz = 14", "CVM-7 code = 02, condition = 03", "CVM-17"}},
        {"CVM list: no CVM not supported when required", "83", 0x10, "00000000000000001F00", "3F0001", 0x80},
        // Shorter than the dictionary allows: the card's list is left out, as if absent.
        {"CVM list without rules", "83", 0x00, "0000000000000000", "3F0000", 0x80},
        // Online PIN not supported: only code 02 itself marks it.
        {"CVM list: online PIN", "83", 0x00, "00000000000000000200", "020000", 0x04, nullptr,
         {"CVM-13", "CVM-14", "CVM-15", "CVM-17", "9.2.12"}},
        {"CVM list: online PIN not supported", "83", 0x00, "00000000000000000200", "3F0001", 0x90, "1200004869",
         {"CVM-13", "CVM-14", "CVM-18", "CVM-20", "9.2.12"}},
        {"CVM list: code 22 not supported", "83", 0x00, "00000000000000002200", "3F0001", 0x80, "1200004869",
         {"CVM-13", "CVM-14", "CVM-20", "9.2.12"}},
        {"online PIN asked, the terminal without it", "82", 0x00, "", "020001", 0x80, "1200004869"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        Edits edits = cardByte(c.c5);
        if (*c.cvmList) edits.push_back({"\"000000000000000042031E031F03\"", std::string("\"") + c.cvmList + "\""});
        h.useGemalto(edits);
        Objects config = defaultConfig();
        if (c.options != nullptr) set(config, 0xDF8102, hex(c.options));
        std::string out;
        {
            kernel_test::DebugCapture capture;
            h.pay(config, purchase(), c.indicators);
            out = capture.text();
        }
        ASSERT_FALSE(h.outs.empty());
        EXPECT_EQ(hexOf(h.dbValue(0x9F34)), c.cvmResults);
        EXPECT_EQ(kernel_test::labelsInOrder(kernel_test::writtenLines(out), c.labels), "");
        EXPECT_EQ(tvr(h)[2], c.tvr3);
    }
}

TEST(GemaltoPayment, ActionAnalysisAsksForTheCryptogramAndKeepsCdaWhereItCan) {
    struct Case {
        const char* what;
        std::uint8_t indicators;
        const char* tacOnline;
        const char* tacDenial;
        const char* options;  // DF8102
        std::uint8_t p1;
        int status;
        Edits edits = {};
        std::vector<std::string> labels = {};  // step labels printed in this order
        bool stays = false;  // the card may stay: no remove-card message
    } cases[] = {
        {"offline", 0x00, "0000000000", "0000000000", "1600004869", 0x50, 1, {}, {}, true},
        {"floor limit: online on a long tap", 0x10, "0000008000", "0000000000", "1600104869", 0x80, 3, {}, {}, true},
        {"floor limit: online without CDA", 0x10, "0000008000", "0000000000", "1600004869", 0x80, 3},
        {"floor limit: online with CDA", 0x10, "0000008000", "0000000000", "1600004969", 0x90, 3},
        {"denied", 0x10, "0000000000", "0000008000", "1600004869", 0x10, 2},
        {"no terminal action codes: the card's decide", 0x10, nullptr, nullptr, "1600004869", 0x80, 3},
        {"no online action code from the card", 0x00, "0000000000", "0000000000", "1600004869", 0x50, 1,
         {{"\"9F0F\", ", ""}}, {"TAA.7", "TAA.8", "TAA.9", "9.2.14"}, true},
        {"offline-only terminal", 0x00, "0000000000", "0000000000", "1E00004869", 0x50, 1, {},
         {"TAA.13", "TAA.16", "TAA.18", "9.2.14"}, true},
        {"offline-only terminal, no default action code from the card", 0x00, "0000000000", "0000000000",
         "1E00004869", 0x50, 1, {{"\"9F0D\", ", ""}}, {"TAA.13", "TAA.14", "TAA.15", "9.2.14"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useGemalto(c.edits);
        Objects config = defaultConfig();
        if (c.tacOnline != nullptr) {
            set(config, 0xDF8122, hex(c.tacOnline));
            set(config, 0xDF8121, hex(c.tacDenial));
        } else {
            config.erase(std::remove_if(config.begin(), config.end(),
                                        [](const std::pair<std::uint32_t, Bytes>& o) {
                                            return o.first >= 0xDF8120 && o.first <= 0xDF8122;
                                        }),
                         config.end());
        }
        set(config, 0xDF8102, hex(c.options));
        std::string out;
        {
            kernel_test::DebugCapture capture;
            h.pay(config, purchase(), c.indicators);
            out = capture.text();
        }
        EXPECT_EQ(kernel_test::labelsInOrder(kernel_test::writtenLines(out), c.labels), "");
        Bytes gac;
        for (const auto& cmd : h.commands)
            if (cmd[1] == 0xAE) gac = cmd;
        ASSERT_FALSE(gac.empty());
        EXPECT_EQ(gac[2], c.p1);
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        EXPECT_EQ(removeCardShown(h), !c.stays);
    }
}

// A refund skips the terminal's action analysis: no authorisation response
// code of its own and no CDA asked for, even where both sides support it.
TEST(GemaltoPayment, RefundAsksForTheCryptogramWithoutActionAnalysis) {
    Harness h;
    h.useGemalto();
    Objects config = defaultConfig();
    set(config, 0xDF8102, hex("1600004969"));
    Objects terminal = purchase();
    set(terminal, 0x9C, Bytes{0x20});
    h.pay(config, terminal, 0x10);
    Bytes gac;
    for (const auto& cmd : h.commands)
        if (cmd[1] == 0xAE) gac = cmd;
    ASSERT_FALSE(gac.empty());
    EXPECT_EQ(gac[2] & 0x10, 0) << "no CDA";
    EXPECT_EQ(hexOf(h.dbValue(0x8A)), "");
    EXPECT_EQ(h.status(), 2) << hexOf(h.ops());

    // A CDA card that answers the refund's AAC request with an ARQC: the
    // refund dropped CDA, so no signature is looked for and it goes online.
    Harness arqc;
    arqc.useCard("gemalto_cda.json");
    arqc.answer = [&arqc](const Bytes& c) {
        kernel_test::CardAnswer a;
        if (c[1] == 0xAE) {
            Bytes asked = c;
            asked[2] = 0x80;
            a.rapdu = arqc.card->apdu(asked);
        }
        return a;
    };
    arqc.pay(defaultConfig(), terminal, 0x10);
    EXPECT_EQ(arqc.status(), 3) << hexOf(arqc.ops());
}

TEST(GemaltoPayment, RestrictionsMarkTheTvr) {
    struct Case {
        const char* what;
        const char* was;
        const char* now;
        std::uint8_t tvr2;
        int status;
        std::uint8_t missing = 0x00;  // TVR byte 1 bit 20
        const char* configExpiry = nullptr;  // 5F24 the terminal's configuration holds
    } cases[] = {
        {"versions differ", "\"9F08\": \"0001\"", "\"9F08\": \"0002\"", 0x80, 1},
        {"not for purchases abroad", "\"9F07\": \"FFC0\"", "\"9F07\": \"2900\"", 0x10, 1},
        {"purchases abroad", "\"9F07\": \"FFC0\"", "\"9F07\": \"1500\"", 0x00, 1},
        {"purchases of goods abroad", "\"9F07\": \"FFC0\"", "\"9F07\": \"0500\"", 0x00, 1},
        {"not yet effective", "\"5F25\": \"240101\"", "\"5F25\": \"260101\"", 0x20, 1},
        {"expired", "\"5F24\": \"491231\"", "\"5F24\": \"251130\"", 0x40, 1},
        {"invalid effective date", "\"5F25\": \"240101\"", "\"5F25\": \"241301\"", 0x00, 5},
        {"no expiry date: ICC data missing", "\"5A\", \"5F24\", ", "\"5A\", ", 0x00, 1, 0x20},
        {"an expiry date of four bytes, passed", "\"5A\", \"5F24\", ", "\"5A\", ", 0x40, 1, 0x00, "25113000"},
        {"an expiry date of four bytes, valid", "\"5A\", \"5F24\", ", "\"5A\", ", 0x00, 1, 0x00, "49123100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useGemalto({{c.was, c.now}});
        Objects terminal = purchase();
        // Abroad: the card's country is 0643.
        if (std::string(c.what).find("abroad") != std::string::npos) {
            Objects config = defaultConfig();
            set(config, 0x9F1A, hex("0840"));
            h.pay(config, terminal);
        } else if (c.configExpiry != nullptr) {
            Objects config = defaultConfig();
            set(config, 0x5F24, hex(c.configExpiry));
            h.pay(config, terminal);
        } else {
            h.pay(defaultConfig(), terminal);
        }
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        if (c.status != 5) {
            EXPECT_EQ(tvr(h)[1], c.tvr2);
            EXPECT_EQ(tvr(h)[0] & 0x20, c.missing);
        }
    }
}

// Offline data authentication: CDA in a payment, SDA when the card has no
// CDA, DDA only in the offline authentication transaction; each failure
// with its TVR bit, SDA and CDA failures turned into a decline.
TEST(GemaltoPayment, OfflineDataAuthenticationChecksAndFailures) {
    struct Case {
        const char* what;
        const char* aip;
        bool alter;       // a byte of the signed record changed after signing
        bool removeCaKey;
        std::uint8_t type;
        std::uint8_t method;
        std::uint8_t tvr1;
        int status;
        Edits edits = {};
        std::vector<std::string> labels = {};  // step labels printed in this order
        bool sent = true;  // INTERNAL AUTHENTICATE, when DDA is chosen
        bool defaultDdol = true;
        const char* options = "1600004869";  // DF8102
        std::vector<std::string> once = {};    // lines written exactly once
        Objects config = {};                   // changes to the configuration
        bool declinedArqc = false;  // an ARQC answer declined after the check: remove card shown before it
    } cases[] = {
        {"CDA", "7900", false, false, 0x00, 2, 0x00, 1, {}, {"K9.3", "K9.3-1", "K9.3-2", "K9.3-4", "K9.3-18-1", "9.2.10"}},
        // The card signs its empty objects as well.
        {"CDA, an empty object in the GENERATE AC answer", "7900", false, false, 0x00, 2, 0x00, 1,
         {{"\"format\": 2, \"extra\": { \"C5\": \"80\" }", "\"format\": 2, \"extra\": { \"C5\": \"80\", \"DF61\": \"\" }"}}},
        {"CDA, data altered", "7900", true, false, 0x00, 2, 0x04, 2},
        {"CDA, no CA key", "7900", false, true, 0x00, 0, 0x04, 1, {}, {"K9.3-1", "K9.3-3", "K9.3-18-1", "9.2.10"}},
        {"SDA", "5800", false, false, 0x00, 1, 0x02, 1},
        {"SDA, data altered", "5800", true, false, 0x00, 1, 0x42, 2},
        // SDA is checked for a TC only: the issuer decides on an ARQC.
        {"SDA, data altered, an ARQC", "5800", true, false, 0x00, 1, 0x02, 3,
         {{"\"decision\": \"requested\"", "\"decision\": \"arqc\""}}},
        // DDA serves the offline authentication transaction only.
        {"SDA and DDA in a payment", "7800", false, false, 0x00, 1, 0x02, 1},
        {"DDA only in a payment", "3800", false, false, 0x00, 0, 0x80, 1},
        {"DDA", "7900", false, false, 0x31, 3, 0x00, 4},
        {"DDA, data altered", "7900", true, false, 0x31, 3, 0x08, 4},
        // A dynamic number of one byte is too short: the signature holds, its data fail.
        {"DDA, a one-byte dynamic number", "7900", false, false, 0x31, 3, 0x08, 4,
         {{"\"internal_authenticate_format\": 2", "\"internal_authenticate_format\": 2, \"dynamic_number_length\": 1"}}},
        {"DDA, a terminal that takes long taps", "7900", false, false, 0x31, 3, 0x00, 4, {}, {}, true, true,
         "1600104869"},
        // DDA needs no PAN: without 5A and 57 the certificates' PAN checks are skipped.
        {"DDA, no PAN", "7900", false, false, 0x31, 3, 0x00, 4, {{"\"57\", \"5A\", ", ""}}},
        // Both certificates take the PAN from track 2; it is said once.
        {"DDA, a PAN from track 2 only", "7900", false, false, 0x31, 3, 0x00, 4, {{"\"57\", \"5A\", ", "\"57\", "}},
         {"K9.3-13", "get pan from t2"}, true, true, "1600004869", {"get pan from t2"}},
        // The certificates cannot name a PAN of more than 10 bytes.
        {"DDA, a PAN from track 2 too long to compare", "7900", false, false, 0x31, 3, 0x08, 4,
         {{"\"57\", \"5A\", ", "\"57\", "},
          {"\"57\": \"4123450000000019D49122010000000000000F\"", "\"57\": \"4123450000000019000011D4912201\""}}},
        {"DDA, no CA key", "7900", false, true, 0x31, 0, 0x08, 4, {}, {"K9.3-5", "K9.3-6", "K9.3-7", "K9.3-18-1", "9.2.16"}},
        {"DDA, no DDOL", "7900", false, false, 0x31, 3, 0x08, 4, {{"\"9F4A\", \"9F49\", ", "\"9F4A\", "}},
         {"K9.3-8", "K9.3-11", "K9.3-10", "K9.3-18-1", "9.2.16"}, false, false},
        {"DDA, a DDOL without the unpredictable number", "7900", false, false, 0x31, 3, 0x08, 4,
         {{"\"9F49\": \"9F3704\"", "\"9F49\": \"9F0206\""}}, {"K9.3-8", "K9.3-9", "K9.3-12", "K9.3-18-1", "9.2.16"},
         false},
        {"DDA, a default DDOL without the unpredictable number", "7900", false, false, 0x31, 3, 0x08, 4,
         {{"\"9F4A\", \"9F49\", ", "\"9F4A\", "}}, {"K9.3-8", "K9.3-11", "K9.3-12", "K9.3-18-1", "9.2.16"}, false, true,
         "1600004869", {}, {{0xDF810F, hex("9F0206")}}},
        {"no method", "1800", false, false, 0x00, 0, 0x80, 1},
        // The kernel's options (DF8102 byte 5) choose as much as the card's AIP.
        {"a terminal without CDA: SDA", "7900", false, false, 0x00, 1, 0x02, 1, {}, {}, true, true, "1600004868"},
        {"SDA, a terminal without it: no method", "5800", false, false, 0x00, 0, 0x80, 1, {}, {}, true, true,
         "1600004829"},
        // With C7 byte 2 mask 04 SDA is checked for an ARQC too.
        {"SDA, data altered, an ARQC, a terminal checking SDA for every cryptogram", "5800", true, false, 0x00, 1,
         0x42, 2, {{"\"decision\": \"requested\"", "\"decision\": \"arqc\""}}, {}, true, true, "1600004969", {}, {},
         true},
        // Certificates are valid through their month of expiry.
        {"CDA, an issuer certificate expiring this month", "7900", false, false, 0x00, 2, 0x00, 1,
         {{"\"issuer_expiry\": \"1249\"", "\"issuer_expiry\": \"1225\""}}},
        {"CDA, an issuer certificate that expired last month", "7900", false, false, 0x00, 2, 0x04, 2,
         {{"\"issuer_expiry\": \"1249\"", "\"issuer_expiry\": \"1125\""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        Edits edits = c.edits;
        edits.push_back({"\"7900\"", std::string("\"") + c.aip + "\""});
        h.useGemalto(edits, c.alter);
        // The terminal holds the CA key under another RID only.
        if (c.removeCaKey) h.config->Find(tagName(0xBF33))->Find(tagName(0xBF36))->Find(tagName(0x9F36))->value = hex("A000000000");
        Objects terminal = purchase();
        set(terminal, 0x9C, Bytes{c.type});
        Objects config = kernel_test::withChanges(defaultConfig(), c.config);
        set(config, 0xDF8102, hex(c.options));
        if (!c.defaultDdol) {
            config.erase(std::remove_if(config.begin(), config.end(),
                                        [](const std::pair<std::uint32_t, Bytes>& o) { return o.first == 0xDF810F; }),
                         config.end());
        }
        std::string out;
        {
            kernel_test::DebugCapture capture;
            h.pay(config, terminal);
            out = capture.text();
        }
        const std::vector<std::string> lines = kernel_test::writtenLines(out);
        EXPECT_EQ(kernel_test::labelsInOrder(lines, c.labels), "");
        for (const std::string& l : c.once) EXPECT_EQ(std::count(lines.begin(), lines.end(), l), 1) << l;
        // Other kernels' lines of the key retrieval's steps are none of this one's; a failed SDA or DDA
        // says only which check failed.
        for (const std::string other :
             {"mm = ", "Issuer Cert Expired", "key recovery", "Get Keys failed", "SDA failed", "DDA: "}) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.compare(0, other.size(), other) == 0; }),
                      0)
                << other;
        }
        EXPECT_EQ(h.gmt.m_odaMethod, c.method);
        ASSERT_EQ(tvr(h).size(), 5u);
        EXPECT_EQ(tvr(h)[0], c.tvr1);
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        const auto ins = h.instructions();
        EXPECT_EQ(std::count(ins.begin(), ins.end(), 0x88), c.method == 3 && c.sent ? 1 : 0);
        if (c.type == 0x31) {
            EXPECT_EQ(h.inRecord(0x95), tvr(h)) << "data record of the authentication";
        }
        // A TC in a payment lets the card stay; an ARQC and the authentication transaction ask for it.
        EXPECT_EQ(removeCardShown(h), c.type == 0x31 || c.status == 3 || c.declinedArqc);
        if (c.method == 3) {
            EXPECT_EQ(h.dbValue(0x9F4C).empty(), (c.tvr1 & 0x08) != 0) << "ICC dynamic number";
        }
    }
}

namespace {

// READ RECORD commands as "SFI.record", in order.
std::vector<std::string> recordsRead(const Harness& h) {
    std::vector<std::string> out;
    for (const Bytes& c : h.commands)
        if (c.size() > 3 && c[1] == 0xB2) out.push_back(std::to_string(c[3] >> 3) + "." + std::to_string(c[2]));
    return out;
}

const std::vector<std::string> kCardsRecords = {"1.1", "2.1", "2.2", "2.3"};

}  // namespace

// The AFL as the card gives it: a bad first entry ends the transaction
// before any record; a later entry signing more records than it names
// (its last record below its first too) is dropped when reached; any other
// fault of a later entry ends it. Records of SFI 11 to 30 that do not parse
// are passed over; one that is signed joins the signed data whole.
TEST(GemaltoPayment, RecordsAsTheAflAndTheCardGiveThem) {
    const Edits signedSfi11 = {{"\"afl\": \"0801010110010300\"", "\"afl\": \"080101011001030058010101\""},
                               {"\"9F49\", \"9F4D\"] },", "\"9F49\"] }, { \"sfi\": 11, \"record\": 1, \"tags\": [\"9F4D\"] },"}};
    struct Case {
        const char* what;
        const char* afl;  // the card's AFL after signing; null: as signed
        Edits edits;      // the profile before signing
        std::vector<cardsim::EmvRecord> more;
        const char* record;  // "SFI.record" answered with `answer`
        const char* answer;
        int status;
        std::vector<std::string> reads;
        std::vector<std::string> labels = {};
        std::uint32_t notStored = 0;
        std::uint32_t stored = 0;  // an object of a record of SFI 11 to 30
    } cases[] = {
        // The first two records of SFI 3 are signed, the third is not.
        {"an entry signing the first two of its three records", nullptr,
         {{"\"afl\": \"0801010110010300\"", "\"afl\": \"080101011001030018010302\""},
          {"\"tags\": [\"93\"] }", "\"tags\": [\"93\"] }, { \"sfi\": 3, \"record\": 1, \"tags\": [\"DF61\"] }, "
                                   "{ \"sfi\": 3, \"record\": 2, \"tags\": [\"DF62\"] }, "
                                   "{ \"sfi\": 3, \"record\": 3, \"tags\": [\"DF63\"] }"},
          {"\"data\": {", "\"data\": { \"DF61\": \"01\", \"DF62\": \"02\", \"DF63\": \"03\","}},
         {}, nullptr, nullptr, 1, {"1.1", "2.1", "2.2", "2.3", "3.1", "3.2", "3.3"}},
        {"a later entry signing more records than it names is dropped", "0801010110010300" "18010102", {}, {},
         nullptr, nullptr, 1, kCardsRecords},
        {"so is one whose last record is below its first, signing one", "0801010110010300" "18030201", {}, {},
         nullptr, nullptr, 1, kCardsRecords},
        {"and one two records below, signing none", "0801010110010300" "18030100", {}, {}, nullptr, nullptr, 1,
         kCardsRecords},
        {"a later entry one record below, signing none, ends the transaction", "0801010110010300" "18030200", {}, {},
         nullptr, nullptr, 5, kCardsRecords, {"K8.4-4", "K8.4-6", "K8.4-7", "K8.4-8", "K21.1"}},
        {"a later entry of record 0", "0801010110010300" "18000100", {}, {}, nullptr, nullptr, 5, kCardsRecords,
         {"K8.4-8"}},
        {"a later entry of SFI 31", "0801010110010300" "F8010100", {}, {}, nullptr, nullptr, 5, kCardsRecords,
         {"K8.4-8"}},
        {"a first entry of record 0", "08000100" "10010300", {}, {}, nullptr, nullptr, 5, {}, {"9.2.8", "K8.4-1"}},
        {"a first entry whose last record is below its first", "08020101" "10010300", {}, {}, nullptr, nullptr, 5,
         {}, {"K8.4-1"}},
        {"a first entry of SFI 0", "00010101" "10010300", {}, {}, nullptr, nullptr, 5, {}, {"K8.4-1"}},
        {"a first entry of SFI 31", "F8010101" "10010300", {}, {}, nullptr, nullptr, 5, {}, {"K8.4-1"}},
        {"a first entry signing more records than it names", "08010102" "10010300", {}, {}, nullptr, nullptr, 5, {},
         {"K8.4-2"}},
        {"a record of SFI 12 that does not parse is passed over whole", "0801010110010300" "60010100", {},
         {{12, 1, {0x5F20, 0x5A}, hex("70115F2004414243445A084123450000000019")}}, nullptr, nullptr, 1,
         {"1.1", "2.1", "2.2", "2.3", "12.1"}, {"K8.4-12 SFL > 10 (12)", "K8.4-14", "K8.4-22"}, 0x5F20},
        {"a signed record of SFI 11 joins the signed data whole", nullptr, signedSfi11, {}, nullptr, nullptr, 1,
         {"1.1", "2.1", "2.2", "2.3", "11.1"}, {"K8.4-15", "K8.4-19", "K8.4-20"}, 0, 0x9F4D},
        {"a record of SFI 1 outside template 70", nullptr, {}, {}, "1.1", "7703 5A0112 9000", 5, {"1.1"},
         {"K8.4-11", "K8.4-13", "K21.1"}},
        {"a record of SFI 2 that does not parse", nullptr, {}, {}, "2.1", "7005 5A0512 9000", 5, {"1.1", "2.1"},
         {"K8.4-13", "K21.1"}},
        {"a refused READ RECORD", nullptr, {}, {}, "2.2", "6A83", 5, {"1.1", "2.1", "2.2"}, {"K8.4-5", "K21.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const std::string afl = c.afl != nullptr ? c.afl : "";
        const std::vector<cardsim::EmvRecord> more = c.more;
        h.useCardEdited("gemalto_cda.json", c.edits, [afl, more](cardsim::EmvProfile& p) {
            cardsim::EmvApplication& a = p.applications.at(0);
            if (!afl.empty()) a.afl = hex(afl);
            a.records.insert(a.records.end(), more.begin(), more.end());
        });
        if (c.record != nullptr) {
            std::string text(c.answer);
            text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
            const std::string which = c.record;
            h.answer = [text, which](const Bytes& cmd) {
                CardAnswer a;
                if (cmd[1] == 0xB2 && std::to_string(cmd[3] >> 3) + "." + std::to_string(cmd[2]) == which)
                    a.rapdu = hex(text);
                return a;
            };
        }
        std::string out;
        {
            kernel_test::DebugCapture capture;
            h.pay();
            out = capture.text();
        }
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        if (c.status == 5) {
            EXPECT_EQ(hexOf(h.ops()), "5020F0F000F0FF00");
        }
        EXPECT_EQ(recordsRead(h), c.reads);
        EXPECT_EQ(kernel_test::labelsInOrder(kernel_test::writtenLines(out), c.labels), "");
        if (c.status == 1) {
            // What the card signed, as the card built it.
            EXPECT_EQ(hexOf(h.gmt.lists[Gemalto::ODA_DATA]), hexOf(h.card->profile().applications[0].staticData));
            EXPECT_EQ(h.gmt.m_odaMethod, 2) << "CDA";
        }
        if (c.notStored != 0) {
            EXPECT_TRUE(h.db(c.notStored) == nullptr);
        }
        if (c.stored != 0) {
            EXPECT_FALSE(h.dbValue(c.stored).empty());
        }
    }
}

// The first GENERATE AC answer: 9F27, 9F36 and, for a TC or an ARQC, the
// signature when CDA was asked for, else the cryptogram, must be there (an
// AAC may bring either); its card byte must keep the CVM of the processing
// options' card byte; a card that declines the TC asked for, or asks for
// another interface or for verification on the device, sends the
// cardholder there; an online request is a long tap's where the terminal
// takes them, unless the card byte asks for a second tap.
TEST(GemaltoPayment, CryptogramAnswerAgainstTheProcessingOptions) {
    const std::string gpoCardByte = "\"aip\": \"7900\",\n        \"afl\": \"0801010110010300\",\n        \"extra\": { \"C5\": \"80\" }";
    const std::string gacCardByte = "\"format\": 2, \"extra\": { \"C5\": \"80\" } }";
    auto gpo = [gpoCardByte](const char* c5) {
        std::string now = gpoCardByte;
        now.replace(now.find("{ \"C5\": \"80\" }"), 14, *c5 ? std::string("{ \"C5\": \"") + c5 + "\" }" : "{ }");
        return std::make_pair(gpoCardByte, now);
    };
    auto gac = [gacCardByte](const char* c5) {
        std::string now = gacCardByte;
        now.replace(now.find("{ \"C5\": \"80\" }"), 14, *c5 ? std::string("{ \"C5\": \"") + c5 + "\" }" : "{ }");
        return std::make_pair(gacCardByte, now);
    };
    const Edits arqc = {{"\"decision\": \"requested\"", "\"decision\": \"arqc\""}};
    struct Case {
        const char* what;
        Edits edits;
        int status;
        std::vector<std::string> labels;
        const char* answer = nullptr;   // the GENERATE AC answer; null: the card's
        const char* options = nullptr;  // DF8102; null: the default
        std::vector<std::string> absent = {};
    } cases[] = {
        {"an answer whose objects do not fill it", {}, 5, {"14.4-6", "K21.1"}, "7704 9F270540 9000", nullptr,
         {"Parsed: 0"}},
        {"an answer in format 80", {}, 5, {"14.4-6", "Invalid parent tag: 80", "14.4-7", "14.4-13", "K21.1"},
         "800B 40 0008 1122334455667788 9000"},
        {"an answer without its cryptogram type", {}, 5, {"14.4-7", "14.4-9", "14.4-13", "K21.1"},
         "7713 9F36020008 9F26081122334455667788 C50180 9000"},
        {"an answer without the counter", {}, 5, {"14.4-7", "14.4-8", "14.4-12", "14.4-13", "K21.1"},
         "7712 9F270140 9F4B08A1A2A3A4A5A6A7A8 C50180 9000"},
        {"a TC without the signature CDA was asked for", {}, 5, {"14.4-8", "14.4-10 (16)", "14.4-12", "14.4-13"},
         "7717 9F270140 9F36020008 9F26081122334455667788 C50180 9000"},
        {"a TC signed but without its cryptogram, CDA not asked for", {{"\"aip\": \"7900\"", "\"aip\": \"5800\""}},
         5, {"14.4-8", "14.4-10 (0)", "14.4-11", "14.4-13"},
         "7717 9F270140 9F36020008 9F4B08A1A2A3A4A5A6A7A8 C50180 9000"},
        {"an ARQC signed but without its cryptogram, CDA not asked for", {{"\"aip\": \"7900\"", "\"aip\": \"5800\""}},
         5, {"14.4-8", "14.4-10 (0)", "14.4-11", "14.4-13"},
         "7717 9F270180 9F36020008 9F4B08A1A2A3A4A5A6A7A8 C50180 9000"},
        {"an AAC without a cryptogram", {}, 5, {"14.4-9", "14.4-13", "K21.1"}, "770C 9F270100 9F36020008 C50180 9000"},
        {"an AAC signed only", {}, 6, {"14.4-9", "14.4-14", "K14.5-2", "K14.5-5", "K14.5-6", "K21.11"},
         "7717 9F270100 9F36020008 9F4B08A1A2A3A4A5A6A7A8 C50180 9000"},
        {"verification on the device asked for in the answer only", {gpo(""), gac("84")}, 4,
         {"14.4-14", "K14.5", "K14.5-1"}},
        {"an ARQC", arqc, 3, {"Parsed: 1", "K14.5-7", "K18.6-1", "K18.6-4"}},
        {"an ARQC on a terminal that takes long taps", arqc, 3, {"K18.6-1", "K18.6-3"}, nullptr, "1600104869"},
        {"an ARQC without a card byte, the terminal taking second taps too",
         {arqc[0], gpo(""), gac("")}, 3, {"K18.6-1", "K18.6-3"}, nullptr, "1600904869"},
        {"an ARQC with a card byte of 00, the terminal taking second taps", {arqc[0], gpo(""), gac("00")}, 3,
         {"K18.6-1", "K18.6-2"}, nullptr, "1600904869"},
        {"the card byte missing from the answer", {gac("")}, 5, {"14.4-14", "14.4-15", "K21.1"}},
        {"a card byte of another CVM", {gpo("81"), gac("85")}, 5, {"14.4-14", "14.4-16", "14.4-17", "K21.1"}},
        {"a card byte of the same CVM", {gpo("81"), gac("01")}, 1, {"14.4-14", "14.4-16", "K14.5", "K14.5-7"}},
        {"a card byte in the answer only", {gpo(""), gac("85")}, 1, {"14.4-14", "K14.5", "K14.5-7"}},
        {"the card asks for another interface", {gac("A0")}, 6, {"14.4-16", "K14.5-2", "K14.5-4", "K21.11"}},
        {"an AAC to the TC asked for", {{"\"decision\": \"requested\"", "\"decision\": \"aac\""}}, 6,
         {"K14.5-2", "K14.5-3", "K14.5-5", "K14.5-6", "K21.11"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useGemalto(c.edits);
        if (c.answer != nullptr) {
            std::string text(c.answer);
            text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
            h.answer = [text](const Bytes& cmd) {
                CardAnswer r;
                if (cmd[1] == 0xAE) r.rapdu = hex(text);
                return r;
            };
        }
        Objects config = defaultConfig();
        if (c.options != nullptr) set(config, 0xDF8102, hex(c.options));
        std::string out;
        {
            kernel_test::DebugCapture capture;
            h.pay(config);
            out = capture.text();
        }
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        const std::vector<std::string> lines = kernel_test::writtenLines(out);
        EXPECT_EQ(kernel_test::labelsInOrder(lines, c.labels), "");
        for (const std::string& line : c.absent)
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 0) << line;
        const auto ins = h.instructions();
        const bool accepted = c.status == 1 || c.status == 3;
        EXPECT_EQ(ins.back(), accepted ? 0xCA : 0xAE) << "balance reading only after an accepted answer";
        if (c.status == 6) {
            EXPECT_EQ(h.ui()[0], 0x18);
        }
    }
}

// INTERNAL AUTHENTICATE in the offline authentication transaction: an
// answer that brings no signed data, or none at all, marks DDA failed at
// once; another signal lets the transaction go on unmarked; STOP cancels.
TEST(GemaltoPayment, InternalAuthenticateAnswers) {
    struct Case {
        const char* what;
        const char* answer;  // null: lost; empty: held, and `signal` sent instead
        int status;
        std::vector<std::string> labels;
        bool failed;  // TVR byte 1 bit 08 when the next command goes out
        const std::string* signal = nullptr;  // sent while the answer is held
    } cases[] = {
        {"lost", nullptr, 4, {"K9.3-14", "K9.3-18-2", "9.2.16"}, true},
        {"refused", "6985", 4, {"K9.3-15", "K9.3-17", "K9.3-18-2", "9.2.16"}, true},
        {"in format 1", "800AA1A2A3A4A5A6A7A8A9AA9000", 4, {"K9.3-15", "K9.3-17", "K9.3-18-2"}, true},
        {"without signed data", "77039F4B009000", 4, {"K9.3-15", "K9.3-16", "K9.3-16. parsing result = 1", "K9.3-17"},
         true},
        {"another signal", "", 4, {"K9.3-18-2", "9.2.16"}, false, &tagname::DET},
        {"STOP", "", 4, {"K21.14"}, false, &tagname::STOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useGemalto();
        Bytes tvrThen;
        const bool lost = c.answer == nullptr;
        const std::string answer = lost ? "" : c.answer;
        h.hold = [answer, lost](const Bytes& cmd) { return cmd[1] == 0x88 && !lost && answer.empty(); };
        h.answer = [&h, &tvrThen, answer, lost](const Bytes& cmd) {
            CardAnswer a;
            if (cmd[1] != 0x88) {
                if (tvrThen.empty() && cmd[1] == 0xCA) tvrThen = h.dbValue(0x95);
                return a;
            }
            if (lost) a.l1Error = 1;
            else a.rapdu = hex(answer);
            return a;
        };
        std::string out;
        {
            kernel_test::DebugCapture capture;
            h.pay(defaultConfig(), [] {
                Objects t = purchase();
                set(t, 0x9C, hex("31"));
                return t;
            }());
            const int waiting = h.state;
            if (c.signal != nullptr) {
                h.post(Tag::Create(*c.signal, true));
                h.run();
            }
            out = capture.text();
            if (c.signal != nullptr) {
                EXPECT_EQ(waiting, Gemalto::WAIT_INTERNAL_AUTHENTICATE);
            }
        }
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        EXPECT_EQ(kernel_test::labelsInOrder(kernel_test::writtenLines(out), c.labels), "");
        if (c.signal != &tagname::STOP) {
            ASSERT_EQ(tvrThen.size(), 5u) << "balance reading follows";
            EXPECT_EQ((tvrThen[0] & 0x08) != 0, c.failed);
            EXPECT_EQ(tvr(h)[0] & 0x08, 0x08) << "no signature checks";
        } else {
            EXPECT_EQ(h.ui()[0], 0x1C);
        }
    }
}

// A host that calls one payment step goes on to the steps after it, as the
// kernel itself does: every step up to the cryptogram request on a card
// held at its GENERATE AC, the steps after it on a payment done.
TEST(GemaltoPayment, EachStepCalledDirectlyGoesOnToTheNext) {
    struct Case {
        const char* what;
        std::function<void(Gemalto&)> step;
        std::vector<std::string> labels;  // in this order
        std::uint8_t ins;                 // the next command sent; 0: an outcome
        bool afterPayment = false;
        const char* options = nullptr;  // DF8102; null: the default
    } cases[] = {
        {"restrictions", [](Gemalto& g) { g.gmt_processingRestrictions(); },
         {"9.2.10", "10.4.3-5", "9.2.11", "9.2.12", "9.2.13", "9.2.14"}, 0xCA},
        {"restrictions switched off", [](Gemalto& g) { g.gmt_processingRestrictions(); },
         {"9.2.11", "9.2.12", "9.2.13", "9.2.14"}, 0xAE, false, "1600004861"},
        {"cardholder verification", [](Gemalto& g) { g.gmt_cardholderVerificationMethodSelection(); },
         {"9.2.11", "9.2.12", "9.2.13", "9.2.14"}, 0xCA},
        {"risk management, velocity", [](Gemalto& g) { g.gmt_terminalRiskManagement(); },
         {"9.2.12", "VELOCITY CHECKING", "K12.4-10", "9.2.13", "9.2.14"}, 0xCA, false, "1600004869"},
        {"action analysis", [](Gemalto& g) { g.gmt_terminalActionAnalysis(); }, {"9.2.13", "9.2.14"}, 0xAE},
        {"method selection", [](Gemalto& g) { g.gmt_offlineCamSelection(); },
         {"K9.3", "9.2.10", "9.2.11", "9.2.12", "9.2.13", "9.2.14"}, 0xCA},
        {"reading ends", [](Gemalto& g) { g.gmt_readCompleted(); }, {"K8.6-1", "K9.3", "9.2.10", "9.2.14"}, 0xCA},
        {"balance", [](Gemalto& g) { g.gmt_cardBalanceRetrieval(); }, {"9.2.16", "K16.4", "9.2.17", "9.2.18"}, 0x00,
         true},
        {"final steps", [](Gemalto& g) { g.gmt_k164(); }, {"K16.4", "9.2.17", "9.2.18"}, 0x00, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useGemalto();
        Objects config = defaultConfig();
        if (c.options != nullptr) set(config, 0xDF8102, hex(c.options));
        if (!c.afterPayment) h.hold = [](const Bytes& cmd) { return cmd[1] == 0xAE; };
        h.pay(config);
        ASSERT_EQ(h.outs.empty(), !c.afterPayment);
        h.hold = [](const Bytes& cmd) { return cmd[1] == 0xAE; };
        const std::size_t sent = h.commands.size(), outs = h.outs.size();
        if (Tag* cvm = h.db(0x9F34)) cvm->value.clear();
        h.state = 0;
        std::string out;
        {
            kernel_test::DebugCapture capture;
            c.step(h.gmt);
            h.run();
            out = capture.text();
        }
        const auto lines = kernel_test::writtenLines(out);
        EXPECT_EQ(kernel_test::labelsInOrder(lines, c.labels), "");
        if (c.ins != 0x00) {
            ASSERT_GT(h.commands.size(), sent);
            EXPECT_EQ(h.commands[sent][1], c.ins);
            EXPECT_EQ(h.commands.back()[1], 0xAE) << "on to the cryptogram";
            EXPECT_EQ(h.outs.size(), outs);
        } else {
            EXPECT_EQ(h.outs.size(), outs + 1);
        }
        if (std::string(c.what).find("restrictions") == 0) {
            EXPECT_FALSE(h.dbValue(0x9F34).empty()) << "cardholder verification ran";
            const bool restrictions = c.options == nullptr;
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "9.2.10"), restrictions ? 1 : 0);
        }
    }
}
