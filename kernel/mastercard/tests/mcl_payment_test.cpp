// Whole EMV-mode transactions of the kernel with simulated Mastercard cards
// and the terminal's shipped contactless configuration: offline approval
// with CDA, online request, offline decline, the other interface, a card
// torn away during GENERATE AC and its recovery on the next tap.
#include <gtest/gtest.h>

#include "mcl_harness.h"

using namespace mcl_test;

namespace {

// The Mastercard purchase combination of share/mps/emv_config.xml.
Objects shippedKernelConfig() {
    return {
        {0x9F1A, hex("0643")},       {0x5F2A, hex("0643")},       {0x5F36, hex("02")},
        {0x9F35, hex("22")},         {0x9F33, hex("E0F8C8")},     {0x9F40, hex("6000F0A001")},
        {0x9F09, hex("0002")},       {0x9F15, hex("5999")},
        {0x9F16, hex("313233343536373839303132333435")},
        {0x9F1C, hex("3132333435363738")},
        {0x9F4E, hex("5A5520546573742054657264696E616C")},
        {0x9F6D, hex("0001")},       {0x9F7C, hex("00000000000000000000000000000000000000000000")},
        {0xDF8103, hex("A8")},       {0xDF8117, hex("00")},       {0xDF8118, hex("60")},
        {0xDF8119, hex("08")},       {0xDF811A, hex("9F6A04")},   {0xDF811B, hex("30")},
        {0xDF811C, hex("0000")},     {0xDF811D, hex("00")},       {0xDF811E, hex("10")},
        {0xDF811F, hex("08")},       {0xDF8120, hex("0000000000")}, {0xDF8121, hex("0000000000")},
        {0xDF8122, hex("0000000000")}, {0xDF8123, hex("000000010000")}, {0xDF8124, hex("000000300000")},
        {0xDF8125, hex("000000300000")}, {0xDF8126, hex("000000050000")}, {0xDF812C, hex("00")},
        {0xDF8130, hex("0D")},       {0xDF8132, hex("0014")},
        {0xDF8133, hex("0032")},     {0xDF8134, hex("0012")},     {0xDF8135, hex("0018")},
        {0xDF8136, hex("012C")},     {0xDF8137, hex("32")},       {0x9F53, hex("52")},
    };
}

// A purchase of 1.00 RUB, under the floor limit and the CVM limit.
const Objects kPurchase = {
    {0x9F02, hex("000000000100")}, {0x9F03, hex("000000000000")}, {0x9A, hex("251214")},
    {0x9F21, hex("101500")},       {0x9C, hex("00")},             {0x5F2A, hex("0643")},
};

std::uint8_t insOf(const Bytes& c) { return c.size() >= 2 ? c[1] : 0; }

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
    // The card runs GENERATE AC, its answer never arrives.
    h.answer = [&h](const Bytes& c) {
        CardAnswer a;
        if (insOf(c) == 0xAE) {
            h.card->apdu(c);
            a.l1Error = 1;
        }
        return a;
    };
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

}  // namespace
