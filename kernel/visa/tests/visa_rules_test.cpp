// The Visa kernel's rules on prepared data: the outcome builders, the
// processing restrictions, cardholder verification, the tracks of the
// mag-stripe path, the issuer update's script results and the signals each
// waiting state takes.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "debug_capture.h"
#include "kernel_core/tag_index.h"
#include "visa_test_data.h"

using namespace visa_test;

namespace {

// A kernel waiting for its GET PROCESSING OPTIONS answer, with its start
// values written; the tests then set data and call a step.
struct Primed {
    // The harness that drives the kernel: it holds or answers card commands, queues signals with
    // post and records each outcome in outs, which lastOut, outValue and outDiscretionary read
    // back.
    VisaHarness h;
    // Defaults to the shipped kernel configuration and a purchase; each test that needs other data
    // passes changed copies from withChanges, as the transit and mag-stripe tests do.
    explicit Primed(const Objects& config = shippedKernelConfig(), const Objects& terminal = purchase()) {
        h.useCard("visa_qvsdc.json");
        // Every command is held unanswered, so the kernel stops at the first command it sends and
        // waits there; the tests then call its steps directly instead of letting the card drive
        // them.
        h.hold = [](const Bytes&) { return true; };
        h.start(h.makeAct(h.fciOfSelectedCard(), config, terminal));
        h.run();
    }
    // The value is hex text decoded to bytes, so an empty string gives an empty value, as the
    // empty cashback amount case uses.
    void set(std::uint32_t name, const char* value) { h.database.SetTag(Tag::Create(tagName(name), hex(value), true)); }
    // The tag is not deleted but renamed to DF7F, so lookups by the old name miss it; an absent
    // tag is left alone.
    void remove(std::uint32_t name) {
        Tag* t = h.db(name);
        if (t != nullptr) t->set_name(tagName(0xDF7F));
    }
    // Hex names of the last outcome's children in the order its container yields them; the
    // expected lists in the tests are written in that same ascending order.
    std::vector<std::string> outChildren() {
        std::vector<std::string> names;
        for (auto& kv : h.lastOut()->children) names.push_back(hexOf(Bytes(kv.first.begin(), kv.first.end())));
        return names;
    }
};

// Each case calls one outcome builder on a fresh kernel and checks the outcome parameter set
// DF8129 in full, the first two bytes of the user interface request DF8116 and the exact list of
// child records.
TEST(VisaOutcome, EachBuilderWritesItsRecord) {
    struct Case {
        const char* what;
        std::function<void(Qvsdc&)> build;
        const char* ops;
        const char* ui;  // first two bytes of DF8116, or nullptr when the outcome has none
        std::vector<std::string> children;
    } cases[] = {
        {"end application", [](Qvsdc& k) { k.k3end_with_error(0x01); }, "40F0F0F090F0FF00", "1C05",
         {"DF8116", "DF8129", "FF8106"}},
        {"decline", [](Qvsdc& k) { k.k3decline_application(); }, "20F0F0F098F0FF00", "07FF",
         {"DF8116", "DF8129", "FF8106"}},
        {"stop", [](Qvsdc& k) { k.k3stop_application(); }, "40F0F0F010F0FF00", nullptr, {"DF8129", "FF8106"}},
        {"try again", [](Qvsdc& k) { k.k3lrsp(Tag::CreateL1RSP(0x02)); }, "7010F0F010F0FF00", nullptr,
         {"DF8129", "FF8106"}},
        {"approved, signature", [](Qvsdc& k) {
             // Byte 3 of DF8129 holds the chosen CVM (see the CVM test); 0x10 is signature, and it
             // shows in the expected outcome as 10 at byte 3 with the user interface message 1A
             // instead of 03.
             k.database->Get(tag_index::global::T_DF8129_AT_108)->value[3] = 0x10;
             k.k3offline_completion();
         }, "10F0F010B8F0FF00", "1AFF", {"DF8116", "DF8129", "FF8105", "FF8106"}},
        {"approved", [](Qvsdc& k) { k.k3offline_completion(); }, "10F0F0F0B8F0FF00", "03FF",
         {"DF8116", "DF8129", "FF8105", "FF8106"}},
        {"declined offline", [](Qvsdc& k) {
             // With both the decline and the online bit set the outcome is still a decline (20),
             // so a decline request wins over an online one.
             k.m_reader_indicators = Qvsdc::kDeclineRequested | Qvsdc::kOnlineRequested;
             k.k3offline_completion();
         }, "20F0F0F0B8F0FF00", "07FF", {"DF8116", "DF8129", "FF8105", "FF8106"}},
        {"online", [](Qvsdc& k) {
             k.m_reader_indicators = Qvsdc::kOnlineRequested;
             k.k3online_processing();
         }, "30F0F0F0B0F0FF00", "1B03", {"4F", "DF8116", "DF811B", "DF8129", "FF8105", "FF8106"}},
        // With a balance, an offline outcome asks for the message on restart
        // too; an online request never does.
        {"approved with a balance", [](Qvsdc& k) {
             // A 9F5D balance turns byte 4 of the outcome from B8 into F8, which is B8 with 0x40
             // added.
             k.database->SetTag(Tag::Create(tagName(0x9F5D), hex("000000012345"), true));
             k.k3offline_completion();
         }, "10F0F0F0F8F0FF00", "03FF", {"DF8116", "DF8129", "FF8105", "FF8106"}},
        {"declined offline with a balance", [](Qvsdc& k) {
             k.database->SetTag(Tag::Create(tagName(0x9F5D), hex("000000012345"), true));
             k.m_reader_indicators = Qvsdc::kDeclineRequested;
             k.k3offline_completion();
         }, "20F0F0F0F8F0FF00", "07FF", {"DF8116", "DF8129", "FF8105", "FF8106"}},
        {"online with a balance", [](Qvsdc& k) {
             k.database->SetTag(Tag::Create(tagName(0x9F5D), hex("000000012345"), true));
             // Byte 4 is set to include 0x40 beforehand, yet the expected online byte 4 is B0, so
             // online processing writes that byte afresh rather than keeping what the database
             // held.
             k.database->Get(tag_index::global::T_DF8129_AT_108)->value[4] = 0x40;
             k.m_reader_indicators = Qvsdc::kOnlineRequested;
             k.k3online_processing();
         }, "30F0F0F0B0F0FF00", "1B03", {"4F", "DF8116", "DF811B", "DF8129", "FF8105", "FF8106"}},
        {"issuer update", [](Qvsdc& k) { k.k3end_iup(); }, "10F0F0F088F0FF00", "1704",
         {"DF8116", "DF8129", "FF8106"}},
        {"select next", [](Qvsdc& k) { k.k3select_next_application(); }, "5020F0F800F0FF00", nullptr, {"DF8129"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh kernel per case, so no case sees the outcome or indicators of the one before it.
        Primed p;
        c.build(p.h.qvsdc);
        p.h.run();
        // Exactly one outcome, and state 0 shows the kernel has finished rather than waiting for
        // another signal.
        ASSERT_EQ(p.h.outs.size(), 1u);
        EXPECT_EQ(p.h.state, 0);
        EXPECT_EQ(hexOf(p.h.outValue(0xDF8129)), c.ops);
        const Bytes ui = p.h.outValue(0xDF8116);
        // A builder that sends no user interface request leaves DF8116 empty in the outcome.
        if (c.ui == nullptr) EXPECT_TRUE(ui.empty());
        else EXPECT_EQ(hexOf(Bytes(ui.begin(), ui.begin() + 2)), c.ui);
        EXPECT_EQ(p.outChildren(), c.children);
        // Data from the card and the reader's decisions only with a data record.
        const bool record = p.h.lastOut()->Find(tagName(0xFF8105)) != nullptr;
        EXPECT_EQ(!p.h.outDiscretionary(0xDF3C).empty(), record);
        EXPECT_EQ(!p.h.outDiscretionary(0xDF3D).empty(), record);
    }
}

// The error indication DF8115 is 02 03 00 00 00 21: the level-1 error code passed to CreateL1RSP
// in byte 0, L2 03 in byte 1 and message 21 in the last byte.
TEST(VisaOutcome, TryAgainCarriesTheLevelOneError) {
    Primed p;
    p.h.qvsdc.k3lrsp(Tag::CreateL1RSP(0x02));
    p.h.run();
    EXPECT_EQ(hexOf(p.h.outDiscretionary(0xDF8115)), "020300000021");
    EXPECT_EQ(hexOf(p.h.outDiscretionary(0xDF810C)), "03");
}

// State 3 ends on a time-out or a STOP with its own level-3 error; other
// signals leave it waiting.
TEST(VisaOutcome, TimeOutStateEndsOnTimeOutOrStop) {
    struct Case {
        Tag* (*make)();
        const char* errorIndication;  // nullptr: no outcome
    } cases[] = {
        {[] { return Tag::Create(tagname::TIMEOUT, true); }, "000001000000"},
        {[] { return Tag::Create(tagname::STOP, true); }, "000002000000"},
        {[] { return Tag::Create(tagname::RA, hex("9000"), true); }, nullptr},
    };
    for (const Case& c : cases) {
        Primed p;
        // The waiting state is forced directly, so only the handling of the signal is tested, not
        // how the kernel reaches it.
        p.h.state = Qvsdc::WAIT_TIMEOUT;
        p.h.post(c.make());
        p.h.run();
        // The RA case: an answer from the card is ignored here, with no outcome and the state
        // unchanged.
        if (c.errorIndication == nullptr) {
            EXPECT_TRUE(p.h.outs.empty());
            EXPECT_EQ(p.h.state, Qvsdc::WAIT_TIMEOUT);
            continue;
        }
        ASSERT_EQ(p.h.outs.size(), 1u);
        SCOPED_TRACE(c.errorIndication);
        EXPECT_EQ(hexOf(p.h.outValue(0xDF8129)), "40F0F0F010F0FF00");
        EXPECT_EQ(hexOf(p.h.outDiscretionary(0xDF8115)), c.errorIndication);
        EXPECT_EQ(p.outChildren(), (std::vector<std::string>{"DF8129", "FF8106"}));
    }
}

// Each case writes its data into a primed kernel, runs the processing restrictions on a TC (0x40)
// or an ARQC (0x80) and checks the reader indicators; a return of 0 means the kernel ended with
// the other-interface outcome. 251231 passes and 251130 fails against the purchase's transaction
// date.
TEST(VisaRestrictions, ExpiryExceptionFileCashAndCashback) {
    struct Case {
        const char* what;
        std::uint8_t cryptogram;
        std::vector<std::pair<std::uint32_t, const char*>> data;
        bool disabledExpiryCheck;
        bool panListed;
        int indicators;
        bool otherInterface;
    } cases[] = {
        {"valid", 0x40, {{0x5F24, "251231"}}, false, false, 0, false},
        {"expired", 0x40, {{0x5F24, "251130"}}, false, false, Qvsdc::kDeclineRequested, false},
        {"expired, the card wants online", 0x40, {{0x5F24, "251130"}, {0x9F6C, "0800"}}, false, false,
         Qvsdc::kOnlineRequested, false},
        {"expired, checks switched off", 0x40, {{0x5F24, "251130"}}, true, false, Qvsdc::kOnlineRequested, false},
        {"no expiry date", 0x40, {}, false, false, Qvsdc::kDeclineRequested, false},
        // Dates are read by their first three bytes; a shorter one is not
        // later than the other.
        {"a longer transaction date", 0x40, {{0x9A, "25121400"}, {0x5F24, "251231"}}, false, false, 0, false},
        {"a longer transaction date, expired", 0x40, {{0x9A, "25121400"}, {0x5F24, "251130"}}, false, false,
         Qvsdc::kDeclineRequested, false},
        {"a longer expiry date", 0x40, {{0x5F24, "26123100"}}, false, false, 0, false},
        {"a longer expiry date, expired", 0x40, {{0x5F24, "25113099"}}, false, false, Qvsdc::kDeclineRequested,
         false},
        {"a shorter expiry date", 0x40, {{0x5F24, "2511"}}, false, false, 0, false},
        {"an ARQC is not tested", 0x80, {{0x5F24, "251130"}}, false, false, 0, false},
        {"listed PAN", 0x40, {{0x5F24, "251231"}, {0xDF38, "01"}}, false, true, Qvsdc::kDeclineRequested, false},
        {"exception file switched off", 0x40, {{0x5F24, "251231"}}, false, true, 0, false},
        {"domestic cash", 0x40, {{0x5F24, "251231"}, {0x9C, "01"}, {0x5F28, "0643"}, {0x9F07, "8000"}}, false,
         false, 0, false},
        {"domestic cash not allowed", 0x40, {{0x5F24, "251231"}, {0x9C, "01"}, {0x5F28, "0643"}, {0x9F07, "4000"}},
         false, false, Qvsdc::kDeclineRequested, false},
        {"cash with cashback (17) not allowed", 0x40,
         {{0x5F24, "251231"}, {0x9C, "17"}, {0x5F28, "0643"}, {0x9F07, "4000"}}, false, false,
         Qvsdc::kDeclineRequested, false},
        {"the cashback switch leaves the cash test", 0x40,
         {{0x5F24, "251231"}, {0x9C, "01"}, {0x5F28, "0643"}, {0x9F07, "4000"}, {0xDF39, "02"}}, false, false,
         Qvsdc::kDeclineRequested, false},
        {"cash: the card wants contact", 0x40,
         {{0x5F24, "251231"}, {0x9C, "01"}, {0x5F28, "0643"}, {0x9F07, "4000"}, {0x9F6C, "0400"}}, false, false, 0,
         true},
        {"cash tests switched off", 0x40, {{0x5F24, "251231"}, {0x9C, "01"}, {0xDF39, "03"}}, false, false, 0, false},
        {"cash and cashback tests switched off", 0x40,
         {{0x5F24, "251231"}, {0x9C, "01"}, {0x9F03, "000000000100"}, {0xDF39, "03"}}, false, false, 0, false},
        {"the cash switch leaves the cashback test", 0x40, {{0x5F24, "251231"}, {0x9F03, "000000000100"}, {0xDF39, "01"}},
         false, false, Qvsdc::kDeclineRequested, false},
        {"international cashback", 0x40,
         {{0x5F24, "251231"}, {0x9F03, "000000000100"}, {0x5F28, "0840"}, {0x9F07, "0040"}}, false, false, 0, false},
        {"cashback not allowed", 0x40, {{0x5F24, "251231"}, {0x9F03, "000000000100"}, {0x5F28, "0840"}}, false,
         false, Qvsdc::kDeclineRequested, false},
        {"cashback: the card wants contact", 0x40,
         {{0x5F24, "251231"}, {0x9F03, "000000000100"}, {0x9F6C, "0200"}}, false, false, 0, true},
        {"zero cashback is not tested", 0x40, {{0x5F24, "251231"}, {0x9F03, "000000000000"}}, false, false, 0,
         false},
        // An empty amount is no cashback (a purchase is not refused for it).
        {"an empty cashback amount is not tested", 0x40, {{0x5F24, "251231"}, {0x9F03, ""}}, false, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Primed p;
        for (const auto& d : c.data) p.set(d.first, d.second);
        // DF38 01 switches the exception-file check on: the same listed PAN with no DF38
        // ("exception file switched off") raises no decline.
        if (c.panListed) {
            // Only the PAN is compared, not the sequence number.
            p.h.installExceptionFile({{"4761739001010010", "00"}});
            p.set(0x5A, "4761739001010010");
        }
        // The flag is an int, so the case's bool is written as 1 or 0.
        p.h.qvsdc.expiryCheckDisabled = c.disabledExpiryCheck ? 1 : 0;
        p.h.qvsdc.m_cryptogram_type = c.cryptogram;
        // The step is called directly on the waiting kernel; its return value tells whether
        // processing goes on (nonzero) or the kernel has already ended.
        const int r = p.h.qvsdc.k3processing_restrictions();
        // Running delivers any outcome the step queued, so the other-interface case can be read
        // from outs below.
        p.h.run();
        EXPECT_EQ(p.h.qvsdc.m_reader_indicators, c.indicators);
        EXPECT_EQ(r == 0, c.otherInterface);
        if (c.otherInterface) {
            // The other-interface outcome: status 6, user interface message 18.
            EXPECT_EQ(hexOf(p.h.outValue(0xDF8129)), "60F0F0F090F0FF00");
            EXPECT_EQ(p.h.outValue(0xDF8116).at(0), 0x18);
        }
    }
}

// Transit terminal (8B set to 0001020001): the restrictions never decline but record an expiry
// flag, 1 or 0, and an exception-file result, 0xFF when the file is not read, 0 for a PAN not
// found and 1 for one found.
TEST(VisaRestrictions, TransitRecordsExpiryAndExceptionFile) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, const char*>> data;
        std::uint8_t expired, listed;
    } cases[] = {
        {"expired", {{0x5F24, "251130"}, {0xDF38, "01"}}, 1, 0xFF},  // no PAN: the file is not read
        {"expiry from track 2, this month", {{0x57, "4761739001010010D2512201"}}, 0, 0xFF},
        {"expiry from track 2, last month", {{0x57, "4761739001010010D2511201"}}, 1, 0xFF},
        {"track 2 whose expiry is no date", {{0x57, "4761739001010010D2513201"}}, 1, 0xFF},
        {"no expiry date", {}, 1, 0xFF},
        // 5F24 of any length is the expiry date, read by its first three
        // bytes; a shorter one is not earlier than the transaction date.
        {"a longer expiry date", {{0x5F24, "26123100"}}, 0, 0xFF},
        {"a longer expiry date, expired", {{0x5F24, "25113099"}}, 1, 0xFF},
        {"a longer transaction date", {{0x9A, "25121400"}, {0x5F24, "251231"}}, 0, 0xFF},
        {"a shorter expiry date, not track 2's", {{0x5F24, "2511"}, {0x57, "4761739001010010D2511201"}}, 0, 0xFF},
        {"not listed", {{0x5F24, "251231"}, {0xDF38, "01"}, {0x5A, "4761739001010011"}}, 0, 0},
        {"listed", {{0x5F24, "251231"}, {0xDF38, "01"}, {0x5A, "4761739001010010"}}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Primed p(withChanges(shippedKernelConfig(), {{0x8B, hex("0001020001")}}));
        for (const auto& d : c.data) p.set(d.first, d.second);
        // Installed for every case, but only cases with DF38 01 and a PAN read it.
        p.h.installExceptionFile({{"4761739001010010", "01"}});
        p.h.qvsdc.m_cryptogram_type = 0x80;
        // On transit the step returns 1 in every case, so the transaction continues to the next
        // step.
        EXPECT_EQ(p.h.qvsdc.k3processing_restrictions(), 1);
        EXPECT_EQ(p.h.qvsdc.m_reader_indicators, 0) << "a transit terminal never declines here";
        EXPECT_EQ(p.h.qvsdc.m_transit_expired, c.expired);
        EXPECT_EQ(p.h.qvsdc.m_transit_exception, c.listed);
        // What the outcome's discretionary data tells the host of it.
        p.h.qvsdc.m_reader_indicators = Qvsdc::kOnlineRequested;
        p.h.qvsdc.k3online_processing();
        p.h.run();
        EXPECT_EQ(p.h.outDiscretionary(0xDF3A), Bytes{c.expired});
    }
}

// Each case sets the terminal's qualifiers 9F66, optionally the card's 9F6C and 9F69, and checks
// the CVM written into byte 3 of DF8129 (20 online PIN, 30 confirmation code, 10 signature, F0
// none) and the indicators.
TEST(VisaCvm, QualifiersChooseTheCardholderVerification) {
    struct Case {
        const char* what;
        const char* ttq;
        const char* ctq;  // nullptr: absent
        const char* card; // 9F69, nullptr: absent
        std::uint8_t cryptogram;
        std::uint8_t cvm;
        int indicators;
    } cases[] = {
        {"online PIN", "36004000", "8000", nullptr, 0x40, 0x20, Qvsdc::kOnlineRequested},
        {"confirmation code", "36004000", "0080", "01A1B2C3D40080", 0x40, 0x30, 0},
        {"confirmation code too short", "36004000", "0080", "01A1B2C3D4", 0x40, 0xF0, Qvsdc::kDeclineRequested},
        {"confirmation code of another device", "36004000", "0080", "01A1B2C3D48080", 0x40, 0xF0,
         Qvsdc::kDeclineRequested},
        {"confirmation code of an ARQC", "36004000", "0080", nullptr, 0x80, 0x30, 0},
        {"confirmation code missing", "36004000", "0080", nullptr, 0x40, 0xF0, Qvsdc::kDeclineRequested},
        {"signature", "36004000", "4000", nullptr, 0x40, 0x10, 0},
        {"none, none required", "36004000", "0000", nullptr, 0x40, 0xF0, 0},
        {"none, CVM required", "36404000", "0000", nullptr, 0x40, 0xF0, Qvsdc::kDeclineRequested},
        {"no CTQ, none required", "36004000", nullptr, nullptr, 0x40, 0xF0, 0},
        {"no CTQ, signature", "26400000", nullptr, nullptr, 0x40, 0x10, 0},
        {"no CTQ, PIN", "24404000", nullptr, nullptr, 0x40, 0x20, 0},
        {"no CTQ, nothing possible", "20400000", nullptr, nullptr, 0x40, 0xF0, Qvsdc::kDeclineRequested},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Primed p;
        p.set(0x9F66, c.ttq);
        if (c.ctq != nullptr) p.set(0x9F6C, c.ctq);
        if (c.card != nullptr) p.set(0x9F69, c.card);
        p.h.qvsdc.m_cryptogram_type = c.cryptogram;
        p.h.qvsdc.k3cardholder_verification();
        // The CVM is read from the database's DF8129, not from an outcome, since no outcome is
        // sent by this step.
        EXPECT_EQ(p.h.dbValue(0xDF8129).at(3), c.cvm);
        EXPECT_EQ(p.h.qvsdc.m_reader_indicators, c.indicators);
    }
}

// Fast DDA that fails (the card gave no certificates): the card's and the
// terminal's qualifiers choose online, the other interface or a decline. A
// transit terminal authenticates only signed data of an ARQC, or of a TC
// when no online cryptogram is required, and only records the result.
TEST(VisaOda, FailureDecidesByTheQualifiersOrIsRecordedOnTransit) {
    // The primed card gives no certificates, so offline authentication fails in every case and
    // only the decision after the failure is tested.
    struct Case {
        const char* what;
        bool transit;
        const char* ttq;
        const char* ctq;  // nullptr: absent
        const char* cid;  // 9F27, nullptr: absent
        bool signedData;  // 9F4B present
        int indicators;
        bool otherInterface;
        std::uint8_t transitOda;
    } cases[] = {
        {"the card wants online", false, "36004000", "2000", "40", true, Qvsdc::kOnlineRequested, false, 0xFF},
        {"the card wants online, the reader is offline-only", false, "3E004000", "2000", "40", true,
         Qvsdc::kDeclineRequested, false, 0xFF},
        {"the card wants online or contact, the reader is offline-only", false, "3E004000", "3000", "40", true, 0,
         true, 0xFF},
        {"the card wants contact, the reader has none", false, "26004000", "1000", "40", true,
         Qvsdc::kDeclineRequested, false, 0xFF},
        {"no CTQ", false, "36004000", nullptr, "40", true, Qvsdc::kDeclineRequested, false, 0xFF},
        {"transit, an ARQC with signed data", true, "36004000", "2000", "80", true, 0, false, 1},
        {"transit, an ARQC without signed data", true, "36004000", "2000", "80", false, 0, false, 0xFF},
        {"transit, a TC and an online cryptogram required", true, "36804000", "2000", "40", true, 0, false, 0xFF},
        {"transit, no cryptogram information", true, "36004000", "2000", nullptr, false, 0, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Objects config = shippedKernelConfig();
        // The same 8B change as in the transit restrictions test makes the terminal a transit one.
        if (c.transit) config = withChanges(config, {{0x8B, hex("0001020001")}});
        Primed p(config);
        p.set(0x9F66, c.ttq);
        if (c.ctq != nullptr) p.set(0x9F6C, c.ctq);
        if (c.cid != nullptr) p.set(0x9F27, c.cid);
        if (c.signedData) p.set(0x9F4B, "0102030405060708");
        // A return of 0 means the kernel ended with the other-interface outcome; otherwise no
        // outcome at all is expected.
        const int r = p.h.qvsdc.k3offline_auth();
        p.h.run();
        EXPECT_EQ(r == 0, c.otherInterface);
        EXPECT_EQ(p.h.qvsdc.m_reader_indicators, c.indicators);
        EXPECT_EQ(p.h.qvsdc.m_transit_oda, c.transitOda);
        if (c.otherInterface) {
            EXPECT_EQ(hexOf(p.h.outValue(0xDF8129)), "60F0F0F090F0FF00");
            // The other-interface outcome of a failed authentication shows message 1D, not the 18
            // of the restrictions.
            EXPECT_EQ(p.h.outValue(0xDF8116).at(0), 0x1D);
        } else {
            EXPECT_TRUE(p.h.outs.empty());
        }
    }
}

// Reads bytes back as characters, so track images can be compared as text.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A 15-digit PAN, the separator in the low nibble of byte 8, seven digits
// and the F pad.
const char* const kTrack2 = "476173900101001D2712201F";

// GetNb takes nibble i, high nibble first: for 1D4F, nibble 0 is 1, 1 is D and 3 is F; index 4
// lies past the two bytes and -1 before them, and both give 0.
TEST(VisaTracks, DigitsAreReadByNibbleInsideTheBytesOnly) {
    const Bytes b = hex("1D4F");
    EXPECT_EQ(Qvsdc::GetNb(b, 0), 1);
    EXPECT_EQ(Qvsdc::GetNb(b, 1), 0xD);
    EXPECT_EQ(Qvsdc::GetNb(b, 3), 0xF);
    EXPECT_EQ(Qvsdc::GetNb(b, 4), 0);
    EXPECT_EQ(Qvsdc::GetNb(b, -1), 0);
}

// The image is ';', the 15 PAN digits, '=' in place of D, the seven digits after it and '?', 25
// characters, plus the check byte makes 26; the F pad is dropped.
TEST(VisaTracks, Track2IsTheAsciiImageOfTrack2EquivalentData) {
    Primed p;
    p.set(0x57, kTrack2);
    ASSERT_EQ(p.h.qvsdc.AssembleTrack2Visa(), 1);
    const Bytes t2 = p.h.dbValue(0x9F6B);
    ASSERT_EQ(t2.size(), 26u);
    EXPECT_EQ(text(Bytes(t2.begin(), t2.end() - 1)), ";476173900101001=2712201?");
    EXPECT_EQ(t2.back(), 0xF2) << "0x100 less the characters' sum";
    // A PAN without a D leaves AssembleTrack2Visa returning 0.
    p.set(0x57, "4761739001010010");
    EXPECT_EQ(p.h.qvsdc.AssembleTrack2Visa(), 0) << "no separator";
}

// Each case builds Track 1 from track 2 (57), the name 5F20 and 9F1F; every accepted result ends
// in the twelve characters 100000000000 before the end sentinel, and without 5F20 the name field
// is " /".
TEST(VisaTracks, Track1TakesTheNameAndTheDigitsAfterTheSeparator) {
    struct Case {
        const char* what;
        const char* track2;
        const char* name;           // 5F20 in ASCII, nullptr: absent
        const char* discretionary;  // 9F1F in ASCII, nullptr: absent
        const char* expected;       // without the check character; nullptr: refused
    } cases[] = {
        {"no name, no discretionary data", kTrack2, nullptr, nullptr, "%B476173900101001^ /^27122011" "00000000000?"},
        {"twenty digits after the separator", "4761739001010010D12345678901234567890F", "A/B", nullptr,
         "%B4761739001010010^A/B^123456789012100000000000?"},
        {"a short name leaves room for two", kTrack2, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789",
         "%B476173900101001^ABCDEFGHIJKLMNOPQRSTUVWXYZ^2712201" "01" "100000000000?"},
        {"a long name leaves no room", "4761739001010010123D2712201F", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789",
         "%B4761739001010010123^ABCDEFGHIJKLMNOPQRSTUVWXYZ^2712201" "100000000000?"},
        {"an empty name stands as it is", kTrack2, "", nullptr, "%B476173900101001^^27122011" "00000000000?"},
        {"twenty-one digits after the separator", "4761739001010010D123456789012345678901", "A/B", nullptr,
         "%B4761739001010010^A/B^1234567" "100000000000?"},
        {"no separator", "4761739001010010", nullptr, nullptr, nullptr},
        {"too few digits after the separator", "4761739001010010D271220F", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Primed p;
        p.set(0x57, c.track2);
        // Name and discretionary data are ASCII, so they are stored as raw bytes rather than
        // through set, which decodes hex.
        if (c.name != nullptr) p.h.database.SetTag(Tag::Create(tagName(0x5F20), Bytes(c.name, c.name + strlen(c.name)), true));
        if (c.discretionary != nullptr)
            p.h.database.SetTag(
                Tag::Create(tagName(0x9F1F), Bytes(c.discretionary, c.discretionary + strlen(c.discretionary)), true));
        const int ok = p.h.qvsdc.AssembleTrack1Visa();
        if (c.expected == nullptr) {
            EXPECT_EQ(ok, 0);
            continue;
        }
        ASSERT_EQ(ok, 1);
        const Bytes t1 = p.h.dbValue(0x56);
        EXPECT_EQ(text(Bytes(t1.begin(), t1.end() - 1)), c.expected);
        // The byte sum wraps at 256 like the check character's computation, so the whole image,
        // check byte included, sums to zero.
        std::uint8_t sum = 0;
        for (std::uint8_t ch : t1) sum = std::uint8_t(sum + ch);
        EXPECT_EQ(sum, 0) << "the check character brings the sum to zero";
    }
}

// A TTQ of 80000000 and the transaction type from each case; k3read_complete2 ends with one
// outcome whose status is the high nibble of DF8129's first byte: 4 end application, 2 decline, 3
// online. Failing cases put their L2 error in byte 1 of DF8115: 01 for missing data, 06 for short
// issuer data.
TEST(VisaTracks, MagStripeChecksItsDataAndMayDecline) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, const char*>> data;
        const char* type;
        int status;
        int l2;
        const char* cardInfo = nullptr;  // 9F6E of the CVN 17 record; nullptr: the plain record
    } cases[] = {
        {"no track 2", {{0x82, "0080"}}, "00", 4, 0x01},
        {"a cryptogram without its counter", {{0x82, "0080"}, {0x57, kTrack2}, {0x9F26, "0102030405060708"}}, "00",
         4, 0x01},
        {"declined by the card", {{0x82, "0080"}, {0x57, kTrack2}, {0x9F10, "06011203000000"}}, "00", 2, 0},
        {"a TC in the card's data is not declined", {{0x82, "0080"}, {0x57, kTrack2}, {0x9F10, "06011203400000"}},
         "00", 3, 0},
        {"a refund is never declined", {{0x82, "0080"}, {0x57, kTrack2}, {0x9F10, "06011203000000"}}, "20", 3, 0},
        {"short issuer data", {{0x82, "0080"}, {0x57, kTrack2}, {0x9F10, "0601"}}, "00", 4, 0x06},
        {"online", {{0x82, "0080"}, {0x57, kTrack2}}, "00", 3, 0},
        {"the CVN 17 record", {{0x82, "0080"}, {0x57, kTrack2}, {0xDF811B, "40"}, {0x9F6E, "2070003F"}}, "00", 3, 0,
         "20700030"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both the configuration and the terminal data are changed copies, so the shipped objects
        // stay as they are for the other cases.
        Primed p(withChanges(shippedKernelConfig(), {{0x9F66, hex("80000000")}}),
                 withChanges(purchase(), {{0x9C, hex(c.type)}}));
        for (const auto& d : c.data) p.set(d.first, d.second);
        p.h.qvsdc.k3read_complete2();
        p.h.run();
        ASSERT_EQ(p.h.outs.size(), 1u);
        EXPECT_EQ(status(p.h.outValue(0xDF8129)), c.status);
        if (c.l2 != 0) {
            EXPECT_EQ(p.h.outDiscretionary(0xDF8115).at(1), c.l2);
        }
        if (c.status == 3) {
            // Every online case puts 9F39 as 91 in the data record.
            EXPECT_EQ(inRecord(p.h, 0xFF8105, 0x9F39), hex("91"));
            EXPECT_TRUE(p.h.dbValue(0x9F6B).empty()) << "no track without its option";
            if (c.cardInfo == nullptr) {
                EXPECT_FALSE(hasInRecord(p.h, 0xFF8105, 0x9F6E)) << "the plain MSD record";
            } else {
                // The CVN 17 case passes 9F6E as 2070003F and expects 20700030, the low nibble of
                // the last byte cleared, both in the record and in the database.
                EXPECT_EQ(hexOf(inRecord(p.h, 0xFF8105, 0x9F6E)), c.cardInfo);
                EXPECT_EQ(hexOf(p.h.dbValue(0x9F6E)), c.cardInfo) << "the stored 9F6E too";
            }
        }
    }
}

// Script results: 20 done, 1x failed at command x (the rest not run), 00
// not performed; scripts run in the order of the host's message. An
// authentication data no command can carry (over 255 bytes) is not sent, and
// the scripts run as after any answer to it.
TEST(VisaIssuerUpdate, ScriptResultsFollowTheCardsAnswers) {
    // 00 82 00 00 FF followed by 255 bytes of 5A: the one-byte length FF is the longest a command
    // can carry, which is why the 256-byte case sends nothing.
    const std::string authenticate255 = "00820000FF" + hexOf(Bytes(255, 0x5A));
    struct Case {
        const char* what;
        Bytes authentication;                                        // 91; empty: none
        std::vector<std::pair<std::uint32_t, const char*>> scripts;  // template, value; in message order
        // Each 9F5B entry is five bytes, the result byte then the script's 9F18 identifier, zeros
        // when the script has none: 2011223344 is script 11223344 done, 1211223344 the same script
        // failed at its second command.
        std::vector<const char*> answers;                           // status words in turn
        const char* results;                                        // nullptr: no 9F5B
        std::vector<const char*> commands;
    } cases[] = {
        {"two commands done", hex("AABBCCDD"), {{0x71, "9F1804112233448605841E000000" "8605842400000" "0"}}, {"6985", "9000", "9000"},
         "2011223344", {"0082000004AABBCCDD", "841E000000", "8424000000"}},
        {"second command of the first script fails", {},
         {{0x71, "9F1804112233448605841E000000" "86058424000000"}, {0x72, "9F1804556677888605841E000000"}},
         {"9000", "6A82"}, "1211223344", {"841E000000", "8424000000"}},
        {"a warning counts as done", {}, {{0x72, "86058424000000"}}, {"63C2"}, "2000000000", {"8424000000"}},
        {"so does a 62 warning", {}, {{0x72, "86058424000000"}, {0x71, "8605841E000000"}}, {"6283", "9000"},
         "2000000000" "2000000000", {"8424000000", "841E000000"}},
        {"scripts in message order", {},
         {{0x72, "9F1804000000028605841E000002"}, {0x71, "9F1804000000018605841E000001"}}, {"9000", "9000"},
         "2000000002" "2000000001", {"841E000002", "841E000001"}},
        {"a script without commands", {}, {{0x71, "9F180400000001"}, {0x72, "8605841E000002"}}, {"9000"},
         "0000000001" "2000000000", {"841E000002"}},
        {"a command too short to send", {}, {{0x71, "9F18040000000186028424"}}, {}, "1100000001", {}},
        {"nothing to do", {}, {}, {}, nullptr, {}},
        {"authentication data of 255 bytes", Bytes(255, 0x5A), {{0x71, "9F1804000000018605841E000001"}},
         {"9000", "9000"}, "2000000001", {authenticate255.c_str(), "841E000001"}},
        {"authentication data of 256 bytes: not sent", Bytes(256, 0x5A), {{0x71, "9F1804000000018605841E000001"}},
         {"9000"}, "2000000001", {"841E000001"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A bare harness with no card file: every command is answered from the case's list in
        // turn, and once the list runs out, with 9000.
        VisaHarness h;
        std::size_t next = 0;
        h.answer = [&](const Bytes&) {
            CardAnswer a;
            a.rapdu = hex(next < c.answers.size() ? c.answers[next] : "9000");
            ++next;
            return a;
        };
        // No FCI, an empty configuration and an empty 9F46 in the terminal data; the expected
        // ending is the one k3end_iup builds in the builders test.
        Tag* act = h.makeAct(nullptr, {}, {{0x9F46, {}}});
        Tag* bf36 = act->Find(tagName(0xBF36));
        // Authentication data goes into BF36 as 91 only when the case has some; a 256-byte value
        // is still added and is left unsent by the kernel.
        if (!c.authentication.empty()) bf36->Add(Tag::Create(tagName(0x91), c.authentication, true));
        std::int16_t order = 0;
        for (const auto& s : c.scripts) {
            Tag* t = Tag::Create(tagName(s.first), hex(s.second), true);
            // Scripts are numbered in message order through their order field; the "scripts in
            // message order" case puts 72 before 71 and expects 72's result first, so this order,
            // not the template, decides.
            t->order = ++order;
            bf36->Add(t);
        }
        h.start(act);
        h.run();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(hexOf(h.outValue(0xDF8129)), "10F0F0F088F0FF00");
        // With no scripts the outcome carries an empty 9F5B.
        EXPECT_EQ(hexOf(h.outValue(0x9F5B)), c.results ? c.results : "");
        std::vector<std::string> sent;
        // The harness keeps every command in the order sent, answered or not, so refused commands
        // are simply absent here.
        for (const Bytes& cmd : h.commands) sent.push_back(hexOf(cmd));
        EXPECT_EQ(sent, std::vector<std::string>(c.commands.begin(), c.commands.end()));
    }
}

// Level-1 errors and STOP in every state that waits for the card or the
// terminal: TRY AGAIN at B, or END APPLICATION with the stop error. The
// reading states and the issuer update tell a STOP by their own label. A
// second tap starts on an empty database; its endings carry the same error
// indication as the first tap's: the stop in byte 3, or the level-1 result,
// L2 03 and message 21.
TEST(VisaSignals, WaitingStatesEndOnLevelOneErrorsAndStop) {
    // Holds every command, so the kernel stops at the first one it sends.
    auto all = [](const Bytes&) { return true; };
    struct Case {
        const char* what;
        std::function<bool(const Bytes&)> hold;  // the command left unanswered
        std::function<void(VisaHarness&)> reach;
        const char* stopLabel;                   // the only line a STOP writes
    } cases[] = {
        {"GET PROCESSING OPTIONS", all, [](VisaHarness& h) {
             h.useCard("visa_qvsdc.json");
             h.start(h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(), purchase()));
         }, "STOP"},
        {"READ RECORD", [](const Bytes& c) { return c[1] == 0xB2; }, [](VisaHarness& h) {
             h.useCard("visa_qvsdc.json");
             h.start(h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(), purchase()));
         }, "SR4.8"},
        {"EXTERNAL AUTHENTICATE", all, [](VisaHarness& h) {
             // Authentication data 91 in the act makes the issuer update send EXTERNAL
             // AUTHENTICATE, which the all hold leaves unanswered.
             h.start(h.makeAct(nullptr, {}, {{0x9F46, {}}, {0x91, hex("AABBCCDD")}}));
         }, "SR4.8"},
        {"script command", all, [](VisaHarness& h) {
             // One script template with a single command, held unanswered, so the kernel waits on
             // a script command.
             Tag* act = h.makeAct(nullptr, {}, {{0x9F46, {}}});
             act->Find(tagName(0xBF36))->Add(Tag::Create(tagName(0x71), hex("86058424000000"), true));
             h.start(act);
         }, "SR4.8"},
    };
    for (const Case& c : cases) {
        // Each waiting state is tried twice from scratch, once with a level-1 error and once with
        // a STOP.
        for (bool stop : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (stop ? ": stop" : ": level 1"));
            VisaHarness h;
            h.hold = c.hold;
            c.reach(h);
            h.run();
            // State 0 would mean the kernel had already ended, so the signal would test nothing.
            ASSERT_NE(h.state, 0);
            h.post(stop ? Tag::Create(tagname::STOP, true) : Tag::CreateL1RSP(0x01));
            // Only the debug lines written during this run are kept, so lines from reaching the
            // state do not count towards the label checks.
            const std::vector<std::string> lines = kernel_test::debugLines(kernel_test::writtenWhile([&] { h.run(); }));
            ASSERT_EQ(h.outs.size(), 1u);
            const Bytes ops = h.outValue(0xDF8129);
            // A STOP ends with END APPLICATION (4), a level-1 error with TRY AGAIN (7), whatever
            // the state.
            EXPECT_EQ(status(ops), stop ? 4 : 7);
            EXPECT_EQ(ops[1] >> 4, stop ? 0xF : 0x1);
            EXPECT_EQ(hexOf(h.outDiscretionary(0xDF8115)), stop ? "000002000000" : "010300000021");
            EXPECT_EQ(hexOf(h.outDiscretionary(0xDF810C)), "03") << "the discretionary data stand";
            if (stop) {
                // Exactly one line equals the state's label, and the two labels together appear
                // once, so a STOP is never reported under both.
                EXPECT_EQ(std::count(lines.begin(), lines.end(), c.stopLabel), 1);
                EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("STOP")) +
                              std::count(lines.begin(), lines.end(), std::string("SR4.8")),
                          1);
            }
        }
    }
}

}  // namespace
