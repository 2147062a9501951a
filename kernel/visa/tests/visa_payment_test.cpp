// Whole transactions of the Visa kernel with the simulated Visa cards and
// the shipped Visa combination: each card's decision, fast DDA and its
// failures, cardholder verification, the mag-stripe path and the issuer
// update of a second tap.
#include <gtest/gtest.h>

#include <algorithm>

#include "kernel_core/outcome_offsets.h"
#include "visa_test_data.h"

using namespace visa_test;

namespace {

std::uint8_t insOf(const Bytes& c) { return c.size() >= 2 ? c[1] : 0; }

TEST(VisaPayment, EachCardEndsWithItsOutcome) {
    struct Case {
        const char* profile;
        int status;            // DF8129 byte 1 high nibble
        std::uint8_t message;  // DF8116 byte 1
        std::uint8_t cvm;      // DF8129 byte 4
        std::uint8_t online;   // DF3D
        std::uint8_t decline;  // DF3E
        bool record;           // the outcome carries the data record
    } cases[] = {
        {"visa_qvsdc.json", 1, 0x03, 0xF0, 0, 0, true},                // approved offline after fast DDA
        {"visa_cdcvm.json", 1, 0x03, 0x30, 0, 0, true},                // the phone verified the cardholder
        {"visa_aac.json", 2, 0x07, 0xF0, 0, 1, true},                  // the card declines
        {"visa_arqc.json", 3, 0x1B, 0xF0, 1, 0, true},                 // online request
        {"visa_online_pin.json", 3, 0x1B, 0x20, 1, 0, true},           // online PIN asked by the card
        {"visa_fdda_online.json", 3, 0x1B, 0xF0, 1, 0, true},          // fast DDA fails: online
        {"visa_fdda_declined.json", 2, 0x07, 0xF0, 0, 1, true},        // fast DDA fails: declined
        {"visa_fdda_other_interface.json", 6, 0x1D, 0xF0, 0, 0, false},  // fast DDA fails: contact chip
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        VisaHarness h;
        pay(h, c.profile);
        ASSERT_EQ(h.state, 0);
        ASSERT_EQ(h.outs.size(), 1u);
        const Bytes ops = h.outValue(0xDF8129);
        ASSERT_EQ(ops.size(), 8u);
        EXPECT_EQ(status(ops), c.status);
        EXPECT_EQ(ops[3], c.cvm);
        EXPECT_EQ(h.outValue(0xDF8116).at(0), c.message);
        EXPECT_EQ(h.lastOut()->Find(tagName(0xFF8105)) != nullptr, c.record);
        EXPECT_EQ(ops[4] & 0x20, c.record ? 0x20 : 0x00);
        if (c.record) {
            EXPECT_EQ(h.outDiscretionary(0xDF3D), Bytes{c.online});
            EXPECT_EQ(h.outDiscretionary(0xDF3E), Bytes{c.decline});
            EXPECT_EQ(h.outDiscretionary(0xDF3C), Bytes{0x00});
            EXPECT_TRUE(h.outDiscretionary(0xDF3A).empty()) << "transit only";
            EXPECT_TRUE(h.outDiscretionary(0xDF3B).empty()) << "transit only";
            EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F02), hex("000000000100"));
            EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F26).size(), 8u);
            EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F66), hex("36004000"));
            EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F39), hex("07"));
            EXPECT_EQ(inRecord(h, 0xFF8105, 0xDF17), hex("08"));
        }
        // GET PROCESSING OPTIONS and the four records; the card-read message first.
        ASSERT_GE(h.commands.size(), 5u);
        EXPECT_EQ(insOf(h.commands[0]), 0xA8);
        for (std::size_t i = 1; i < h.commands.size(); ++i) EXPECT_EQ(insOf(h.commands[i]), 0xB2);
        ASSERT_EQ(h.messages.size(), 1u);
        EXPECT_EQ(hexOf(Bytes(h.messages[0]->Find(tagName(0xDF8116))->value.begin(),
                              h.messages[0]->Find(tagName(0xDF8116))->value.begin() + 2)),
                  "1704");
    }
}

// The online request carries what the issuer update of a second tap needs
// at its top level: the card's qualifiers and the application.
TEST(VisaPayment, OnlineRequestCarriesTheCardQualifiersAndTheBalance) {
    VisaHarness h;
    pay(h, "visa_arqc.json");
    EXPECT_EQ(h.outValue(0x9F6C), hex("0040"));
    EXPECT_EQ(h.outValue(0x4F), hex("A0000000031010"));
    EXPECT_EQ(h.outValue(0xDF811B), hex("0000"));
    // The cryptogram type came from the issuer application data.
    EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F27), hex("80"));
    // Balance 123.45 RUB with the value qualifier "balance".
    const Bytes ui = h.outValue(0xDF8116);
    EXPECT_EQ(hexOf(Bytes(ui.begin() + 13, ui.end())), "20000000012345" "0643");
    EXPECT_EQ(h.outDiscretionary(0x9F5D), hex("000000012345"));
    EXPECT_EQ(h.outValue(0xDF8129)[5] >> 4, 0xF);
}

TEST(VisaPayment, SignatureFormatAndBrokenSignedDataFailFastDda) {
    struct Case {
        const char* what;
        std::function<void(cardsim::EmvProfile&)> tweak;
        Objects terminal;
        int status;
    } cases[] = {
        {"format 95 off transit", [](cardsim::EmvProfile& p) { p.applications[0].visa->sdadFormat = 0x95; },
         purchase(), 2},
        {"9F69 not version 01", [](cardsim::EmvProfile& p) { p.applications[0].data[0x9F69][0] = 0x02; }, purchase(),
         2},
        {"static data changed after signing", [](cardsim::EmvProfile& p) { p.applications[0].records[0].encoded.back() ^= 0x01; },
         purchase(), 2},
        {"no AIP bit for fast DDA", [](cardsim::EmvProfile& p) { p.applications[0].aip = hex("0000"); }, purchase(),
         2},
        // The signed data are collected as before; the entry alone fails it.
        {"an AFL entry counting more records than it names",
         [](cardsim::EmvProfile& p) { p.applications[0].afl.at(3) = 0x02; }, purchase(), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VisaHarness h;
        pay(h, "visa_qvsdc.json", shippedKernelConfig(), c.terminal, c.tweak);
        EXPECT_EQ(status(h.outValue(0xDF8129)), c.status);
        EXPECT_EQ(h.outDiscretionary(0xDF3E), Bytes{0x01});
    }
}

TEST(VisaPayment, TransitTerminalRecordsItsDecisionsWithoutDeclining) {
    const Objects transit = withChanges(shippedKernelConfig(), {{0x8B, hex("0001020001")}});
    struct Case {
        const char* profile;
        std::uint8_t sdadFormat;
        int status;
        std::uint8_t oda;  // DF3C
    } cases[] = {
        {"visa_qvsdc.json", 0x05, 1, 2},  // signed data verified
        {"visa_arqc.json", 0x05, 3, 1},   // an ARQC signed as off transit: recorded as failed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        VisaHarness h;
        pay(h, c.profile, transit, purchase(), [&](cardsim::EmvProfile& p) { p.applications[0].visa->sdadFormat = c.sdadFormat; });
        EXPECT_EQ(status(h.outValue(0xDF8129)), c.status);
        EXPECT_EQ(h.outDiscretionary(0xDF3C), Bytes{c.oda});
        EXPECT_EQ(h.outDiscretionary(0xDF3A), Bytes{0x00}) << "not expired";
        EXPECT_EQ(h.outValue(0xDF8129)[3], 0xF0) << "no CVM on a transit terminal";
    }
    // A transit terminal expects format 95 from an ARQC card that signs.
    VisaHarness h;
    pay(h, "visa_arqc.json", transit, purchase(), [](cardsim::EmvProfile& p) {
        p.applications[0].visa->sign = true;
        p.applications[0].visa->sdadFormat = 0x95;
    });
    EXPECT_EQ(h.outDiscretionary(0xDF3C), Bytes{0x02});
    // The same kernel object, reset as between transactions, then pays off
    // transit: none of the transit decisions is carried over.
    ASSERT_TRUE(hasInRecord(h, 0xFF8106, 0xDF3A));
    h.qvsdc.m_transit_exception = 1;  // as a listed PAN on transit leaves it
    h.qvsdc.reset();
    h.outs.clear();
    pay(h, "visa_qvsdc.json");
    EXPECT_EQ(status(h.outValue(0xDF8129)), 1);
    EXPECT_FALSE(hasInRecord(h, 0xFF8106, 0xDF3A));
    EXPECT_FALSE(hasInRecord(h, 0xFF8106, 0xDF3B));
    EXPECT_EQ(h.outDiscretionary(0xDF3C), Bytes{0x00});
}

TEST(VisaPayment, MagStripeCardGoesOnlineWithItsTracks) {
    const Objects msd = withChanges(shippedKernelConfig(), {{0x9F66, hex("B6004000")}, {0xDF811B, hex("70")}});
    VisaHarness h;
    pay(h, "visa_msd.json", msd);
    ASSERT_EQ(h.outs.size(), 1u);
    EXPECT_EQ(status(h.outValue(0xDF8129)), 3);
    EXPECT_TRUE(h.outValue(0xDF8116).empty()) << "no message goes with the MSD online request";
    const Bytes track2 = inRecord(h, 0xFF8105, 0x9F6B);
    const std::string t2(track2.begin(), track2.end() - 1);
    EXPECT_EQ(t2, ";4761739001010010=27122011234567890?");
    const Bytes track1 = inRecord(h, 0xFF8105, 0x56);
    ASSERT_FALSE(track1.empty());
    EXPECT_EQ(std::string(track1.begin(), track1.begin() + 19), "%B4761739001010010^");
    EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F39), hex("91"));
    EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F6E), hex("00000000")) << "the CVN 17 record always holds 9F6E";
    // Each track sums to zero with its check character.
    for (const Bytes* t : {&track1, &track2}) {
        std::uint8_t sum = 0;
        for (std::uint8_t b : *t) sum = std::uint8_t(sum + b);
        EXPECT_EQ(sum, 0);
    }
    EXPECT_EQ(h.commands.size(), 1u) << "no records";

    // The reader's default options build no track: the plain MSD record.
    Objects plain = msd;
    plain.erase(std::remove_if(plain.begin(), plain.end(),
                               [](const std::pair<std::uint32_t, Bytes>& o) { return o.first == 0xDF811B; }),
                plain.end());
    VisaHarness byDefault;
    pay(byDefault, "visa_msd.json", plain);
    EXPECT_EQ(status(byDefault.outValue(0xDF8129)), 3);
    EXPECT_TRUE(inRecord(byDefault, 0xFF8105, 0x9F6B).empty());
    EXPECT_TRUE(inRecord(byDefault, 0xFF8105, 0x56).empty());
    EXPECT_FALSE(inRecord(byDefault, 0xFF8105, 0x57).empty()) << "the card's own track 2 data";
    EXPECT_EQ(inRecord(byDefault, 0xFF8105, 0x9F39), hex("91"));

    // Track 2 equivalent data without a separator make neither track: the
    // MSD path ends for bad card data.
    for (const char* options : {"20", "10"}) {
        SCOPED_TRACE(options);
        VisaHarness bad;
        pay(bad, "visa_msd.json", withChanges(msd, {{0xDF811B, hex(options)}}), purchase(),
            [](cardsim::EmvProfile& p) { p.applications[0].data[0x57] = hex("47617390010100102712201123456789"); });
        EXPECT_EQ(status(bad.outValue(0xDF8129)), 4);
        const Bytes errors = bad.outDiscretionary(0xDF8115);
        ASSERT_GT(errors.size(), std::size_t(errind::L2));
        EXPECT_EQ(errors[errind::L2], 0x06);
        EXPECT_TRUE(bad.outValue(0xFF8105).empty()) << "no record";
    }
}

// The vendor's switch (DF50 bit 04) turns the ICC certificate's own date
// off; the application's expiry date must then not be before the vendor's
// date DF51.
TEST(VisaPayment, VendorSwitchReplacesTheCertificateDateByTheVendorDate) {
    struct Case {
        const char* what;
        const char* df50;  // nullptr: absent
        const char* df51;
        int status;
    } cases[] = {
        {"checks on", nullptr, nullptr, 2},
        {"checks off, the application valid at the vendor date", "04", "271231", 1},
        {"checks off, no vendor date", "04", nullptr, 2},
        {"checks off, the application expired by the vendor date", "04", "280101", 2},
        {"other vendor bits", "FB", "250101", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VisaHarness h;
        // The card's ICC certificate expired in November 2024.
        h.useCardEdited("visa_qvsdc.json", {{"\"icc_expiry\": \"1249\"", "\"icc_expiry\": \"1124\""}});
        h.installCardCaKey();
        Tag* vendor = h.config->Add(Tag::Create(tagName(0xBF50), false));
        if (c.df50 != nullptr) vendor->Add(Tag::Create(tagName(0xDF50), hex(c.df50), false));
        if (c.df51 != nullptr) vendor->Add(Tag::Create(tagName(0xDF51), hex(c.df51), false));
        h.start(h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(), purchase()));
        h.run();
        EXPECT_EQ(status(h.outValue(0xDF8129)), c.status);
        EXPECT_EQ(h.outDiscretionary(0xDF3E), Bytes{std::uint8_t(c.status == 2 ? 1 : 0)});
    }
}

// The data record holds the tags DF40 lists of its own list, and the fixed
// ones whatever DF40 says; 9F6E goes in with the low nibble of byte 4
// cleared.
TEST(VisaPayment, DataRecordHoldsTheListedTagsAndTheFixedOnes) {
    struct Case {
        const char* what;
        const char* df40;  // nullptr: absent
        std::vector<std::uint32_t> names;  // the record's tags in order; empty: not checked
    } cases[] = {
        {"listed", "9F029F6E", {0x84, 0x9F02, 0x9F66, 0x9F6E}},
        {"not listed", nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VisaHarness h;
        Objects config = shippedKernelConfig();
        if (c.df40 != nullptr) config = withChanges(config, {{0xDF40, hex(c.df40)}});
        pay(h, "visa_qvsdc.json", config, purchase(),
            [](cardsim::EmvProfile& p) { p.applications[0].data[0x9F6E] = hex("2070003F"); });
        ASSERT_EQ(status(h.outValue(0xDF8129)), 1);
        EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F6E), hex("20700030"));
        Tag* record = h.lastOut()->Find(tagName(0xFF8105));
        ASSERT_NE(record, nullptr);
        if (c.names.empty()) {
            EXPECT_TRUE(hasInRecord(h, 0xFF8105, 0x9F26));
            continue;
        }
        std::vector<std::string> names;
        for (auto& kv : record->children) names.push_back(kv.first);
        std::vector<std::string> expected;
        for (std::uint32_t n : c.names) expected.push_back(tagName(n));
        EXPECT_EQ(names, expected);
    }
}

// The second tap: EXTERNAL AUTHENTICATE with the issuer's authentication
// data, then each script command, with the results in 9F5B.
TEST(VisaPayment, SecondTapRunsTheIssuerUpdate) {
    VisaHarness h;
    h.useCard("visa_arqc.json");
    h.installCardCaKey();
    Tag* act = h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(),
                         {{0x9F46, {}}, {0x91, hex("11223344556677883030")}});
    Tag* bf36 = act->Find(tagName(0xBF36));
    Tag* script = Tag::Create(tagName(0x71), hex("9F180411223344" "86058424000000" "8605841E000000"), true);
    bf36->Add(script);
    h.start(act);
    h.run();
    ASSERT_EQ(h.commands.size(), 3u);
    EXPECT_EQ(hexOf(h.commands[0]), "008200000A11223344556677883030");
    EXPECT_EQ(hexOf(h.commands[1]), "8424000000");
    EXPECT_EQ(hexOf(h.commands[2]), "841E000000");
    EXPECT_EQ(status(h.outValue(0xDF8129)), 1);
    EXPECT_EQ(h.outValue(0x9F5B), hex("2011223344"));
    EXPECT_EQ(h.outDiscretionary(0x9F5B), hex("2011223344"));
    const Bytes ui = h.outValue(0xDF8116);
    ASSERT_GE(ui.size(), 2u);
    EXPECT_EQ(hexOf(Bytes(ui.begin(), ui.begin() + 2)), "1704");
}

}  // namespace
