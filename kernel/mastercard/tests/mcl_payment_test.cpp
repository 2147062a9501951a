// Whole EMV-mode transactions of the kernel with simulated Mastercard cards
// and the terminal's shipped contactless configuration: offline approval
// with CDA, online request, offline decline, the other interface, a card
// torn away during GENERATE AC and its recovery on the next tap.
#include <gtest/gtest.h>

#include "debug_capture.h"
#include "mcl_harness.h"

using namespace mcl_test;

namespace {

// A purchase of 1.00 RUB, under the floor limit and the CVM limit.
const Objects kPurchase = {
    {0x9F02, hex("000000000100")}, {0x9F03, hex("000000000000")}, {0x9A, hex("251214")},
    {0x9F21, hex("101500")},       {0x9C, hex("00")},             {0x5F2A, hex("0643")},
};

std::uint8_t insOf(const Bytes& c) { return c.size() >= 2 ? c[1] : 0; }

// The card runs GENERATE AC, its answer never arrives.
void tearAtGenerateAc(KernelHarness& h) {
    h.answer = [&h](const Bytes& c) {
        CardAnswer a;
        if (insOf(c) == 0xAE) {
            h.card->apdu(c);
            a.l1Error = 1;
        }
        return a;
    };
}

// Child of a constructed value of the last outcome.
Bytes inRecord(KernelHarness& h, std::uint32_t record, std::uint32_t name) {
    Tag* out = h.lastOut();
    Tag* r = out != nullptr ? out->Find(tagName(record)) : nullptr;
    Tag* t = r != nullptr ? r->Find(tagName(name)) : nullptr;
    return t != nullptr ? t->value : Bytes{};
}
bool hasInRecord(KernelHarness& h, std::uint32_t record, std::uint32_t name) {
    Tag* out = h.lastOut();
    Tag* r = out != nullptr ? out->Find(tagName(record)) : nullptr;
    return r != nullptr && r->Find(tagName(name)) != nullptr;
}

struct MclPayment : ::testing::Test {
    void TearDown() override {
        // The torn log lives for the process: leave it empty for the next test.
        while (!torn.IsEmpty()) torn.PopOldestRecord();
    }

    static void pay(KernelHarness& h, const std::string& profile, const Objects& config = shippedKernelConfig()) {
        h.useCard(profile);
        h.installCardCaKey();
        h.start(h.makeAct(h.fciOfSelectedCard(), config, kPurchase));
        h.run();
    }

    static void expectFinalOutcome(KernelHarness& h) {
        ASSERT_EQ(h.state, 0) << "the kernel has ended";
        ASSERT_EQ(h.outs.size(), 1u) << "exactly one outcome";
        ASSERT_EQ(h.outValue(0xDF8129).size(), 8u);
    }
};

// The cryptogram the card answers decides the outcome; the outcome always
// carries the data record for the acquirer and the discretionary data.
TEST_F(MclPayment, EachCardDecisionEndsWithItsOutcomeAndRecords) {
    struct Case {
        const char* profile;
        int status;           // DF8129 byte 1 high nibble
        std::uint8_t cid;     // 9F27 in the data record
        std::uint8_t message; // DF8116 message identifier
        bool signature;       // the card signed its answer (CDA); it never signs a decline
        bool thirdPartyData;  // the card carries 9F6E
        const char* dataInput;  // DF8117, byte 1 of the terminal capabilities
    } cases[] = {
        {"mastercard_cda.json", 0x1, 0x40, 0x03, true, false, "00"},         // APPROVED offline
        {"mastercard_arqc.json", 0x3, 0x80, 0x1B, true, false, "00"},        // ONLINE REQUEST
        // A card declines: TRY ANOTHER INTERFACE when the terminal reads
        // contact chips and the card is no phone, else DECLINED.
        {"mastercard_aac_card.json", 0x2, 0x00, 0x07, false, true, "00"},
        {"mastercard_aac_phone.json", 0x2, 0x00, 0x07, false, true, "20"},
        {"mastercard_aac_card.json", 0x6, 0x00, 0x1D, false, true, "20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " DF8117 " + c.dataInput);
        KernelHarness h;
        pay(h, c.profile, withChanges(shippedKernelConfig(), {{0xDF8117, hex(c.dataInput)}}));
        expectFinalOutcome(h);
        if (HasFatalFailure()) return;

        const Bytes ops = h.outValue(0xDF8129);
        EXPECT_EQ(ops[0] >> 4, c.status) << hexOf(ops);
        EXPECT_EQ(ops[1] >> 4, 0xF) << "no restart";
        EXPECT_EQ(ops[4] & 0xA0, 0xA0) << "data record and UI request on outcome present";

        const Bytes ui = h.outValue(0xDF8116);
        ASSERT_EQ(ui.size(), 22u);
        EXPECT_EQ(ui[0], c.message);
        EXPECT_EQ(ui[1], 0x00);

        // GENERATE AC asked for TC with CDA: nothing in the terminal stood
        // against an offline approval.
        std::size_t gac = 0;
        for (const Bytes& cmd : h.commands) {
            if (insOf(cmd) != 0xAE) continue;
            ++gac;
            EXPECT_EQ(cmd[2], 0x50) << hexOf(cmd);
        }
        EXPECT_EQ(gac, 1u);

        // Data record: the card's cryptogram and the transaction.
        EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F27), Bytes{c.cid});
        EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F26).size(), 8u);
        EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F36).size(), 2u);
        EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F39), hex("07"));
        EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F02), hex("000000000100"));
        EXPECT_EQ(inRecord(h, 0xFF8105, 0x5A), hex("5413330089010011"));
        EXPECT_EQ(inRecord(h, 0xFF8105, 0x84), hex("A0000000041010"));
        // Terminal capabilities as the kernel assembles them: data input,
        // CVM capability below the CVM limit, security capability.
        EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F33), hex((std::string(c.dataInput) + "0808").c_str()));
        EXPECT_FALSE(inRecord(h, 0xFF8105, 0x9F37).empty());
        const Bytes tvr = inRecord(h, 0xFF8105, 0x95);
        ASSERT_EQ(tvr.size(), 5u);
        EXPECT_EQ(tvr[0] & 0x04, 0) << "CDA did not fail: " << hexOf(tvr);
        EXPECT_EQ(tvr[4] & 0x03, 0x02) << "relay resistance performed: " << hexOf(tvr);
        EXPECT_EQ(!h.dbValue(0x9F4C).empty(), c.signature) << "ICC dynamic number from the signature";

        // Discretionary data: no error, and the card's third-party data.
        EXPECT_EQ(hexOf(h.outDiscretionary(0xDF8115)), "0000000000FF");
        EXPECT_EQ(h.outDiscretionary(0xDF810C), hex("02"));
        EXPECT_EQ(hasInRecord(h, 0xFF8106, 0x9F6E), c.thirdPartyData);
        EXPECT_TRUE(torn.IsEmpty());
    }
}

// Harnesses built side by side, as two replays in one benchmark: each kernel
// pays with its own harness's configuration (the CA key only the first one
// holds) and random bytes, however the runs interleave.
TEST_F(MclPayment, HarnessesSideBySideKeepTheirOwnConfiguration) {
    KernelHarness cda;
    cda.useCard("mastercard_cda.json");
    cda.installCardCaKey();
    KernelHarness magStripe;
    magStripe.useCard("mastercard_mag_stripe.json");
    auto payWith = [](KernelHarness& h, KernelHarness& other) {
        h.kernel()->reset();
        h.outs.clear();
        h.reselectCard();
        const std::uint8_t seed = h.randomSeed, otherSeed = other.randomSeed;
        h.start(h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(), kPurchase));
        h.run();
        EXPECT_NE(h.randomSeed, seed) << "random bytes from its own harness";
        EXPECT_EQ(other.randomSeed, otherSeed);
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        payWith(cda, magStripe);
        expectFinalOutcome(cda);
        EXPECT_EQ(cda.status(), 0x1) << "approved offline with the CA key of its own harness";
        payWith(magStripe, cda);
        expectFinalOutcome(magStripe);
        EXPECT_EQ(magStripe.status(), 0x3) << "the tracks go online";
    }
}

// A signature that does not verify ends the transaction as a CDA failure:
// END APPLICATION, CAM FAILED, the TVR says so.
TEST_F(MclPayment, ATamperedSignatureEndsWithCamFailed) {
    KernelHarness h;
    h.useCard("mastercard_cda.json");
    h.installCardCaKey();
    h.answer = [&h](const Bytes& c) {
        CardAnswer a;
        if (insOf(c) != 0xAE) return a;
        a.rapdu = h.card->apdu(c);
        a.timeTakenUs = h.defaultTimeTakenUs;
        // A byte near the end of the signature (the issuer data follows it).
        if (a.rapdu.size() > 40) a.rapdu[a.rapdu.size() - 30] ^= 0x01;
        return a;
    };
    h.start(h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(), kPurchase));
    h.run();
    expectFinalOutcome(h);
    if (HasFatalFailure()) return;
    EXPECT_EQ(h.outValue(0xDF8129)[0] >> 4, 0x4);
    const Bytes error = h.outDiscretionary(0xDF8115);
    ASSERT_EQ(error.size(), 6u);
    EXPECT_EQ(error[1], 0x02) << hexOf(error);
    EXPECT_EQ(error[5], 0x1C);
    EXPECT_EQ(h.outValue(0xDF8116).at(0), 0x1C);
    EXPECT_EQ(h.dbValue(0x95).at(0) & 0x04, 0x04);
}

// The card leaves while it computes the cryptogram: with a torn log the
// transaction is kept; the same card presented again gives its answer to
// RECOVER AC, and the log forgets it.
TEST_F(MclPayment, CardTornAtGenerateAcIsRecoveredOnTheNextTap) {
    const Objects config = withChanges(shippedKernelConfig(), {{0xDF811D, hex("01")}, {0xDF811C, hex("012C")}});
    KernelHarness h;
    h.useCard("mastercard_cda.json");
    h.installCardCaKey();
    tearAtGenerateAc(h);
    h.start(h.makeAct(h.fciOfSelectedCard(), config, kPurchase));
    h.run();
    expectFinalOutcome(h);
    if (HasFatalFailure()) return;
    const Bytes ops = h.outValue(0xDF8129);
    EXPECT_EQ(ops[0] >> 4, 0x4) << "END APPLICATION";
    EXPECT_EQ(ops[1] >> 4, 0x1) << "start B: present the card again";
    EXPECT_EQ(h.outValue(0xDF8116).at(0), 0x21);
    EXPECT_EQ(h.outDiscretionary(0xDF8115).at(0), 0x01);
    ASSERT_EQ(torn.NumberOfRecords(), 1);
    {
        Tag* pan = Tag::Create(tagName(0x5A), hex("5413330089010011"), true);
        Tag* seq = Tag::Create(tagName(0x5F34), hex("01"), true);
        EXPECT_NE(torn.GetRecordByPAN(pan, seq), torn.End()) << "the record names the card";
    }
    const std::uint16_t atcAfterTear = h.card->atc();

    // Second tap of the same card.
    h.mcl.reset();
    h.answer = nullptr;
    h.outs.clear();
    h.commands.clear();
    h.trace.clear();
    h.reselectCard();
    Tag* fci = h.fciOfSelectedCard();
    ASSERT_NE(fci, nullptr);
    h.start(h.makeAct(fci, config, kPurchase));
    h.run();
    expectFinalOutcome(h);
    if (HasFatalFailure()) return;
    bool recovered = false, generated = false;
    for (const Bytes& cmd : h.commands) {
        recovered |= insOf(cmd) == 0xD0;
        generated |= insOf(cmd) == 0xAE;
    }
    EXPECT_TRUE(recovered) << "RECOVER AC";
    EXPECT_FALSE(generated) << "no second cryptogram";
    EXPECT_EQ(h.card->atc(), atcAfterTear);
    EXPECT_EQ(h.outValue(0xDF8129)[0] >> 4, 0x1) << hexOf(h.outValue(0xDF8129));
    EXPECT_EQ(inRecord(h, 0xFF8105, 0x9F27), hex("40"));
    EXPECT_TRUE(torn.IsEmpty());
}

// With the shipped configuration (no torn log) the same tear ends the
// transaction and keeps nothing.
TEST_F(MclPayment, WithoutATornLogATearKeepsNothing) {
    KernelHarness h;
    h.useCard("mastercard_cda.json");
    h.installCardCaKey();
    h.answer = [](const Bytes& c) {
        CardAnswer a;
        if (insOf(c) == 0xAE) a.l1Error = 2;
        return a;
    };
    h.start(h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(), kPurchase));
    h.run();
    expectFinalOutcome(h);
    if (HasFatalFailure()) return;
    EXPECT_EQ(h.outValue(0xDF8129)[0] >> 4, 0x4);
    EXPECT_EQ(h.outDiscretionary(0xDF8115).at(0), 0x02);
    EXPECT_TRUE(torn.IsEmpty());
}

// A lab follows a payment by the labels the kernel's steps print: on each
// main path, every step label in the order of the steps.
TEST_F(MclPayment, EachPathPrintsItsStepLabelsInOrder) {
    // What every path of the shipped configuration goes through: the start,
    // the GPO answer and relay resistance (EMV mode), five records, the
    // checks after reading, restrictions, CVM (third rule) and action
    // analysis, and GENERATE AC asking for TC with CDA.
    const std::string start = "KS.1 KS.2 KS.OUT S1.1 S1.7 S1.9 S1.10 S1.11 S1.12 S1.13 S1.14 S1.15 S1.16 S1.17 S1.21";
    const std::string record = " S4.11 S4.14 S4.21 S456.1 S456.2";
    const std::string gpo = start + " S3.8 S3.10 S3.13 S3.15 S3.16 S3.30 S3.32 S3.35 S3.60 SR1.22";
    const std::string afterReading = std::string() +
        " S4.11 S4.14 S4.19 S456.1 S456.5 S456.11 S456.12-1 S456.16 S456.18 S456.21 S456.24 S456.25 S456.33" +
        " S456.34 BR1.1 BR1.3 S456.35 PRE.4 PRE.5 PRE.7 PRE.9 PRE.15 PRE.20 PRE.25 S456.36 CVM.7" +
        " CVM.9 CVM.11 CVM.12 CVM.13 CVM.9 CVM.11 CVM.12 CVM.13 CVM.9 CVM.11 CVM.12 CVM.15 CVM.17 CVM.18" +
        " S456.37 S456.39 TAA.1 TAA.4 TAA.4.1 TAA.6 TAA.7 TAA.10 TAA.12 S456.42";
    const std::string emv =
        gpo + " S3R1.8 S3R1.10 S3R1.14 S3R1.15 S3R1.17 S3R1.19" + record + record + record + record + afterReading;
    const std::string generateAc = " GAC.1 GAC.20 GAC.21 GAC.24 GAC.29";
    const std::string magStripe = start + " S3.8 S3.10 S3.13 S3.15 S3.16 S3.17 S3.70 S3.72 S3.73 S3.76 S3.77";
    const Objects tornLog = withChanges(shippedKernelConfig(), {{0xDF811D, hex("01")}, {0xDF811C, hex("012C")}});
    // The same card again after a tear, the terminal's data or the card's
    // answers changed.
    auto tapAgain = [](KernelHarness& h, const Objects& config, const Objects& terminal,
                       std::function<CardAnswer(const Bytes&)> answer = nullptr) {
        h.mcl.reset();
        h.answer = std::move(answer);
        h.outs.clear();
        h.reselectCard();
        h.start(h.makeAct(h.fciOfSelectedCard(), config, terminal));
        h.run();
    };
    // The card refuses RECOVER AC, and may be lost at GENERATE AC again.
    auto refuseRecovery = [](bool tearAgain) {
        return [tearAgain](const Bytes& c) {
            CardAnswer a;
            if (insOf(c) == 0xD0) a.rapdu = hex("6985");
            if (insOf(c) == 0xAE && tearAgain) a.l1Error = 1;
            return a;
        };
    };
    struct Case {
        const char* path;
        const char* profile;
        Objects config;
        std::function<void(KernelHarness&)> before;  // set up before the payment
        std::function<void(KernelHarness&)> after;   // a further tap, its labels the ones checked
        std::string labels;
    } cases[] = {
        {"approved offline with CDA", "mastercard_cda.json", shippedKernelConfig(), nullptr, nullptr,
         emv + " S456.43 S456.45" + generateAc + " S456.45-1 S9.16 S9.23 S9.27 S910.2.1 S910.4.1 S910.71 S910.74 S910.75 S910.81"},
        // The terminal asks for the balance first: GET DATA, then the records.
        {"read with GET DATA first", "mastercard_cda.json",
         withChanges(shippedKernelConfig(), {{0xDF8112, hex("9F50")}}), nullptr, nullptr,
         gpo + " S3R1.10 S3R1.14 S3R1.15 S3R1.17 S3R1.19 S5.23 S456.1 S456.2" + record + record + record + record +
             afterReading + " S456.43 S456.45" + generateAc +
             " S456.45-1 S9.16 S9.23 S9.27 S910.2.1 S910.4.1 S910.71 S910.74 S910.75 S910.81"},
        {"online request", "mastercard_arqc.json", shippedKernelConfig(), nullptr, nullptr,
         emv + " S456.43 S456.45" + generateAc + " S456.45-1 S9.16 S9.23 S9.27 S910.2.1 S910.4.1 S910.71 S910.74 S910.75 S910.81"},
        {"declined", "mastercard_aac_card.json", shippedKernelConfig(), nullptr, nullptr,
         emv + " S456.43 S456.45" + generateAc + " S456.45-1 S9.16 S9.23 S9.27 S910_NOCDA S910.33 S910.71 S910.74 S910.75 S910.81"},
        {"torn at GENERATE AC", "mastercard_cda.json", tornLog, tearAtGenerateAc, nullptr,
         emv + " S456.43 S456.44 S456.45" + generateAc + " S456.45-1 S9.5 S9.11 S9.13 S9.14"},
        {"torn with the log full", "mastercard_cda.json", tornLog,
         [&](KernelHarness& h) {
             Tag* other = Tag::Create(tagName(0xFF8101), true);
             other->Add(Tag::Create(tagName(0x5A), hex("5413330089019999"), true));
             other->Add(Tag::Create(tagName(0x9A), hex("251213"), true));
             other->Add(Tag::Create(tagName(0x9F21), hex("101500"), true));
             torn.AddRecord(other);
             tearAtGenerateAc(h);
         },
         nullptr, emv + " S456.43 S456.44 S456.45" + generateAc + " S456.45-1 S9.5 S9.11 S9.13 S9.14"},
        {"recovered on the next tap", "mastercard_cda.json", tornLog, tearAtGenerateAc,
         [&](KernelHarness& h) { tapAgain(h, tornLog, kPurchase); },
         emv + " S456.43 S456.44 S456.47 S456.48 S456.49 S10.7 S10.19 S9.27 S910.2.1 S910.4.1 S910.71 S910.74" +
             " S910.75 S910.81"},
        {"RECOVER AC refused: GENERATE AC again", "mastercard_cda.json", tornLog, tearAtGenerateAc,
         [&](KernelHarness& h) { tapAgain(h, tornLog, kPurchase, refuseRecovery(false)); },
         emv + " S456.43 S456.44 S456.47 S456.48 S456.49" + generateAc +
             " S11.8 S11.25 S11.41 S11.43.1 S910.71 S11.112 S11.116 S910.75 S910.81"},
        {"RECOVER AC refused, the card torn again", "mastercard_cda.json", tornLog, tearAtGenerateAc,
         [&](KernelHarness& h) { tapAgain(h, tornLog, kPurchase, refuseRecovery(true)); },
         emv + " S456.43 S456.44 S456.47 S456.48 S456.49" + generateAc + " S11.11 S11.12 S11.13 S11.15 S11.16"},
        {"written before GENERATE AC, then recovered", "mastercard_cda.json", tornLog, tearAtGenerateAc,
         [&](KernelHarness& h) { tapAgain(h, tornLog, withChanges(kPurchase, {{0xFF8102, hex("9F5006000000000100")}})); },
         emv + " S12.8 S12.9 S12.13 S12.14 S12.17 S12.18 S12.19 S10.7 S10.19 S9.27 S910.2.1 S910.4.1 S910.71" +
             " S910.74 S910.75 S910.81"},
        {"mag-stripe online", "mastercard_mag_stripe.json", shippedKernelConfig(), nullptr, nullptr,
         magStripe + " S7.16 S7.22 S7.23 S78.1 S78.8 S78.12 S78.17 S13.9 S13.12.1 S13.14.5 S13.17 S13.25"},
        // The terminal sends the first write flag when asked; a tag it reads
        // that the card never gave goes to it empty before the checksum.
        {"mag-stripe first write flag and a tag to read", "mastercard_mag_stripe.json",
         withChanges(shippedKernelConfig(), {{0xDF8110, {}}, {0xDF8112, hex("9F50")}}),
         [](KernelHarness& h) {
             h.terminal = [](Tag* dek) -> Tag* {
                 if (dek->Find(tagName(0xDF8106)) == nullptr) return nullptr;
                 Tag* det = Tag::Create(tagname::DET, true);
                 det->Add(Tag::Create(tagName(0xDF8110), hex("01"), true));
                 return det;
             };
         },
         nullptr,
         magStripe + " S7.16 S7.22 S7.23 S78.1 S78.2 S78.3 S78.4 S78.5 S78.6 S78.1 S78.8 S78.12 S78.14 S78.17 S13.9" +
             " S13.12.1 S13.14.5 S13.17 S13.25"},
        // Verified on the device, but track 1 lacks its CVC3: the digit is
        // chosen before that check ends the transaction.
        {"mag-stripe verified on the device without track 1's CVC3", "mastercard_mag_stripe.json",
         shippedKernelConfig(),
         [](KernelHarness& h) {
             h.answer = [](const Bytes& c) {
                 CardAnswer a;
                 if (insOf(c) == 0x2A) a.rapdu = hex("7710" "9F61020123" "9F36020001" "DF4B03001000" "9000");
                 return a;
             };
         },
         nullptr, magStripe + " S7.16 S7.22 S7.23 S78.1 S78.8 S78.12 S78.17 S13.9 S13.12.1 S13.14.5 S13.14.8 S13.16 FCNTR1"},
        {"mag-stripe phone without CVC3", "mastercard_mag_stripe_phone.json", shippedKernelConfig(),
         [](KernelHarness& h) {
             h.useCard("mastercard_mag_stripe_phone.json",
                       [](cardsim::EmvProfile& p) { p.applications.at(0).magStripe.cvc3 = false; });
         },
         nullptr, magStripe + " S7.15 S7.16 S7.22 S7.23 S78.1 S78.8 S78.12 S78.22 S14.9 S14.12.1 FCNTR7 S14.19.3"},
        {"mag-stripe phone asks for a look at it", "mastercard_mag_stripe_phone.json", shippedKernelConfig(),
         [](KernelHarness& h) {
             h.useCard("mastercard_mag_stripe_phone.json", [](cardsim::EmvProfile& p) {
                 p.applications.at(0).magStripe.cvc3 = false;
                 p.applications.at(0).magStripe.pcii = hex("000100");
             });
         },
         nullptr, magStripe + " S7.15 S7.16 S7.22 S7.23 S78.1 S78.8 S78.12 S78.22 S14.9 S14.12.1 S14.22 FCNTR6 S14.23"},
        {"mag-stripe phone, no verification on it", "mastercard_mag_stripe_phone.json", shippedKernelConfig(), nullptr,
         nullptr, magStripe + " S7.15 S7.16 S7.22 S7.23 S78.1 S78.8 S78.12 S78.22 S14.9 S14.12.1 S16 S20 S14.21 S14.25 S14.33"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        KernelHarness h;
        h.useCard(c.profile);
        if (std::string(c.profile).find("mag_stripe") == std::string::npos) h.installCardCaKey();
        if (c.before) c.before(h);
        auto pay = [&h, &c] {
            h.start(h.makeAct(h.fciOfSelectedCard(), c.config, kPurchase));
            h.run();
        };
        std::string text;
        if (c.after) {
            pay();
            kernel_test::DebugCapture capture;
            c.after(h);
            text = capture.text();
        } else {
            kernel_test::DebugCapture capture;
            pay();
            text = capture.text();
        }
        EXPECT_EQ(h.state, 0);
        EXPECT_EQ(stepLabels(text), c.labels);
        // The signature check's steps write no line of their own here.
        EXPECT_EQ(kernel_test::signatureLines(text), "");
        while (!torn.IsEmpty()) torn.PopOldestRecord();
    }
}

}  // namespace
