// The end of an EMV-mode transaction: a kernel put in the wait for the
// GENERATE AC (or RECOVER AC) answer with the database the reading left,
// fed the simulated card's real answers (CDA signed with its test PKI) or
// answers signed here with the same card key.
#include <gtest/gtest.h>

#include "cardsim/bytes.h"
#include "cardsim/test_pki.h"
#include "kernel_core/crypto.h"
#include "kernel_core/logging.h"
#include "kernel_core/tag_index.h"
#include "kernel_mastercard/torn_log.h"
#include "debug_capture.h"
#include "mcl_harness.h"

using namespace mcl_test;

namespace {

// These are compared with status(), which takes the high nibble of byte 0 of DF8129 in the last
// outcome.
constexpr int kApproved = 1, kDeclined = 2, kOnline = 3, kEndApplication = 4, kTryAnother = 6;

// Takes a by value, so the caller's first buffer is left unchanged.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Hashes a writable copy of the input, because copy.data() is the pointer passed to Crypto::HSHA1.
// The digest buffer is sized to SHA-1's 20 bytes.
Bytes sha1(const Bytes& data) {
    Bytes copy = data, digest(20, 0);
    Crypto::HSHA1(copy.data(), unsigned(copy.size()), digest.data());
    return digest;
}

// Pops until PopOldestRecord returns null. Because the torn log is process-wide, each Gac empties
// it at construction and destruction so record counts never carry between tests.
void emptyTornLog() {
    while (Tag* t = torn.PopOldestRecord()) (void)t;
}

// Fixture that leaves the kernel as a finished reading would. It clears the log, loads the CDA
// card profile with an optional tweak, and starts at date 251214 and time 081320. It then copies
// the card's application data, AIP and static data list, and installs the CA key. The simulated
// card is taken through GET PROCESSING OPTIONS, and relay resistance data is exchanged when asked.
// Finally it writes the CDOL1 data and the unpredictable number.
struct Gac {
    explicit Gac(const std::function<void(cardsim::EmvProfile&)>& tweak = {}, bool relayResistance = true) {
        emptyTornLog();
        h.useCard("mastercard_cda.json", tweak);
        h.start(h.makeAct(nullptr, {}, {{0x9A, hex("251214")}, {0x9F21, hex("081320")}}));
        const cardsim::EmvApplication& app = h.card->profile().applications.at(0);
        // Copies every application object except 9F10, 9F13 and 9F50.
        for (const auto& kv : app.data) {
            // Objects the card gives only in its GENERATE AC or GET DATA answers.
            if (kv.first != 0x9F10 && kv.first != 0x9F13 && kv.first != 0x9F50) put(kv.first, kv.second);
        }
        put(0x82, app.aip);
        h.mcl.lists[Mcl::STATIC_DATA] = app.staticData;
        h.installCardCaKey();

        // The simulated card is sent GET PROCESSING OPTIONS directly, as the kernel's reading
        // would have sent it. Only the answer's first byte, template 77, is checked.
        EXPECT_EQ(hexOf(h.card->apdu(hex("80A80000048302064300"))).substr(0, 2), "77");
        // The GPO command data just sent, 83 02 06 43, is what signedAnswer hashes as 0643.
        put(0xDF8111, hex("83020643"));
        put(0x9F33, hex("E00808"));
        put(0x9C, hex("00"));
        put(0x9A, hex("251214"));
        put(0x9F21, hex("081320"));
        put(0x95, hex("0000000000"));
        if (relayResistance) {
            const Bytes entropy = hex("01020304");
            // The 14-byte answer to 80 EA is split as: bytes 0-1 a header, 2-5 into DF8302, 6-7
            // into DF8303, 8-9 into DF8304, 10-11 into DF8305; bytes 12-13 are the status bytes.
            // DF8301 keeps the entropy that was sent.
            const Bytes r = h.card->apdu(cat(cat(hex("80EA000004"), entropy), hex("00")));
            EXPECT_EQ(r.size(), 14u);
            put(0xDF8301, entropy);
            put(0xDF8302, Bytes(r.begin() + 2, r.begin() + 6));
            put(0xDF8303, Bytes(r.begin() + 6, r.begin() + 8));
            put(0xDF8304, Bytes(r.begin() + 8, r.begin() + 10));
            put(0xDF8305, Bytes(r.begin() + 10, r.begin() + 12));
            put(0x95, hex("0000000002"));
        }
        // 66 zero bytes with the unpredictable number at offsets 25 to 28. The same bytes go into
        // DF8107, into cardGac's command and into signedAnswer's hash, so all three agree.
        cdol.assign(66, 0x00);
        std::copy(un.begin(), un.end(), cdol.begin() + 25);
        put(0xDF8107, cdol);
        put(0x9F37, un);
    }
    ~Gac() { emptyTornLog(); }

    void put(std::uint32_t name, const Bytes& value) { h.database.SetTag(Tag::Create(tagName(name), value, true)); }
    // Removes the object by its database index; it does nothing when the object is absent.
    void drop(std::uint32_t name) {
        if (Tag* t = h.db(name)) h.database.Remove(t->info->index);
    }
    // The card's own answer to the GENERATE AC the kernel would have sent.
    Bytes cardGac(std::uint8_t p1) {
        put(0xDF8114, Bytes{p1});
        Bytes c = hex("80AE");
        c.push_back(p1);
        c.push_back(0x00);
        c.push_back(std::uint8_t(cdol.size()));
        c = cat(cat(c, cdol), hex("00"));
        return h.card->apdu(c);
    }
    // Sets the wait state directly, posts the card answer as an RA signal and runs until the
    // kernel is idle.
    void deliver(const Bytes& rapdu, int state = Mcl::S9_WAIT_GAC1) {
        *h.mcl.kernelState = state;
        h.post(Tag::Create(tagname::RA, rapdu, true));
        h.run();
    }
    // Same as deliver, but posts an L1RSP carrying the given error byte, as if the link to the
    // card failed.
    void lose(std::uint8_t l1, int state = Mcl::S9_WAIT_GAC1) {
        *h.mcl.kernelState = state;
        h.post(Tag::Create(tagname::L1RSP, Bytes{l1}, true));
        h.run();
    }
    // A format 2 answer with CDA signed with the card's key: dynamic data of
    // this CID and these bytes after the hash code.
    Bytes signedAnswer(std::uint8_t cid, const Bytes& afterHash, int cidInSignature = -1) {
        const Bytes head = cat(cardsim::makeTlv(0x9F27, {cid}), cardsim::makeTlv(0x9F36, hex("0007")));
        const Bytes tail = cardsim::makeTlv(0x9F10, hex("0110A00003220000"));
        Bytes d = hex("080102030405060708");
        d.push_back(cidInSignature >= 0 ? std::uint8_t(cidInSignature) : cid);
        d = cat(d, hex("A1A2A3A4A5A6A7A8"));
        // The hash covers 0643, then the CDOL data, then the answer's TLVs except 9F4B, in the
        // order they appear in the answer.
        d = cat(d, sha1(cat(cat(cat(hex("0643"), cdol), head), tail)));
        d = cat(d, afterHash);
        const Bytes sdad = cardsim::makeSignedDynamicData(*h.card->profile().applications.at(0).iccKey, d, un);
        return cat(cardsim::makeTlv(0x77, cat(cat(head, cardsim::makeTlv(0x9F4B, sdad)), tail)), hex("9000"));
    }
    // DF8301 to DF8305 in that order. After a relay resistance exchange that is 4 + 4 + 2 + 2 + 2
    // = 14 bytes, the size the signature must carry.
    Bytes relayResistanceValues() {
        Bytes v;
        for (std::uint32_t n : {0xDF8301, 0xDF8302, 0xDF8303, 0xDF8304, 0xDF8305}) v = cat(v, h.dbValue(n));
        return v;
    }

    // l2 reads byte 1 of DF8115 in the outcome's discretionary data. cdaFailedBit reads bit 04 of
    // byte 0 of 95 in the database.
    int status() { return h.outValue(0xDF8129).at(0) >> 4; }
    int l2() { return h.outDiscretionary(0xDF8115).at(1); }
    Bytes ui() { return h.outValue(0xDF8116); }
    bool cdaFailedBit() { return (h.dbValue(0x95).at(0) & 0x04) != 0; }
    // Returns false when there is no outcome yet, as well as when the object is missing from the
    // last outcome.
    bool outHas(std::uint32_t name) { return h.lastOut() != nullptr && h.lastOut()->Find(tagName(name)) != nullptr; }

    // h is declared before cdol and un, and un gets its value from the member initializer, so both
    // are ready before the constructor body uses them.
    KernelHarness h;
    Bytes cdol;
    Bytes un = hex("A1B2C3D4");
};

// The objects of a format 2 answer that pass the card data rules are stored
// and handed back; an answer refused stores and hands back nothing.
TEST(MclGac, StoredObjectsOfTheAnswerAreListed) {
    struct Case {
        const char* what;
        const char* answer;  // without the status bytes
        std::uint32_t templateName;
        const char* listed;  // tag names, in order
    } cases[] = {
        {"template 77, an unknown object passed over", "7711" "9F270140" "9F36020007" "DF7F0100" "9F100101", 0x77,
         "9F27 9F36 9F10"},
        {"filler after the template", "7709" "9F270140" "9F360200070000", 0x77, "9F27 9F36"},
        {"another template asked for", "7709" "9F270140" "9F36020007", 0x70, ""},
        {"an object the card may not send", "7709" "9F0206000000000100", 0x77, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.start(h.makeAct(nullptr, {}, {}));
        const Bytes answer = hex(c.answer);
        // The list is prefilled with a 5A tag to show that the call replaces its contents and does
        // not append.
        std::list<Tag*> stored{Tag::Create(tagName(0x5A), true)};  // a list used before
        const bool ok = h.mcl.parseAndStoreGenacCardResponse(answer.data(), std::uint32_t(answer.size()),
                                                             tagName(c.templateName), stored);
        // An answer counts as accepted exactly when the case lists at least one tag.
        EXPECT_EQ(ok, *c.listed != '\0');
        std::string names;
        for (Tag* t : stored) {
            const std::string n = t->GetName();
            // Builds a space-separated hex string of each stored object's raw name, so it compares
            // directly with the case's listed text.
            names += (names.empty() ? "" : " ") + hexOf(Bytes(n.begin(), n.end()));
            EXPECT_EQ(t, h.database.FindTag(n)) << "the object the database holds";
        }
        EXPECT_EQ(names, c.listed);
        if (!ok) {
            EXPECT_EQ(h.db(0x9F27), nullptr);
        }
    }
}

// Each case sets the simulated card's decision and delivers its real GENERATE AC answer. P1 50
// asks for a TC with CDA, 90 for an ARQC with CDA, and 00 for an AAC without CDA. The AAC cases
// expect no 9F4C, because the card's answer then carries no signature.
TEST(MclGac, CardAnswersEndWithTheOutcomeOfTheirCryptogram) {
    struct Case {
        const char* what;
        cardsim::AcDecision decision;
        std::uint8_t p1;
        bool relayResistance;
        int status;
        int message;
        bool signature;
    } cases[] = {
        {"TC with CDA and relay resistance", cardsim::AcDecision::AsRequested, 0x50, true, kApproved, 0x03, true},
        {"TC with CDA", cardsim::AcDecision::AsRequested, 0x50, false, kApproved, 0x03, true},
        {"ARQC with CDA", cardsim::AcDecision::AsRequested, 0x90, true, kOnline, 0x1B, true},
        {"ARQC for a TC", cardsim::AcDecision::Arqc, 0x50, true, kOnline, 0x1B, true},
        {"AAC for a TC, contact possible", cardsim::AcDecision::Aac, 0x50, true, kTryAnother, 0x1D, false},
        {"AAC asked without CDA", cardsim::AcDecision::AsRequested, 0x00, false, kTryAnother, 0x1D, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gac g([&](cardsim::EmvProfile& p) { p.applications.at(0).decision = c.decision; }, c.relayResistance);
        g.deliver(g.cardGac(c.p1));
        ASSERT_EQ(g.h.outs.size(), 1u);
        EXPECT_EQ(*g.h.mcl.kernelState, 0);
        EXPECT_EQ(g.status(), c.status);
        EXPECT_EQ(g.ui().at(0), c.message);
        EXPECT_EQ(g.ui().at(1), 0x00);
        EXPECT_FALSE(g.cdaFailedBit());
        EXPECT_EQ(g.h.dbValue(0x9F26).size(), 8u);
        // A missing 9F4C reads as zero length here, which is how the unsigned cases pass.
        EXPECT_EQ(g.h.dbValue(0x9F4C).size(), c.signature ? 8u : 0u);
        // Data record with the cryptogram, UI request on outcome.
        Tag* record = g.h.lastOut() != nullptr ? g.h.lastOut()->Find(tagName(0xFF8105)) : nullptr;
        ASSERT_NE(record, nullptr);
        ASSERT_NE(record->Find(tagName(0x9F26)), nullptr);
        EXPECT_EQ(record->Find(tagName(0x9F26))->value, g.h.dbValue(0x9F26));
        // Of byte 4 of DF8129 only the top three bits are compared. A0 means a data record is sent
        // and a UI request goes with the outcome.
        EXPECT_EQ(g.h.outValue(0xDF8129).at(4) & 0xE0, 0xA0);
        // The card is told to remove first: MSG 1E / 04.
        ASSERT_EQ(g.h.messages.size(), 1u);
        EXPECT_EQ(hexOf(g.h.messages[0]->Find(tagname::UIRD)->value).substr(0, 4), "1E04");
    }
}

// An AAC where the card asked for a TC ends in two ways. When byte 0 of 9F33 is 00 instead of E0,
// it ends Declined with message 07, unlike the try-another result of the earlier test. With
// transaction type 20 and a 9F6E too short to read, it ends in End Application instead.
TEST(MclGac, DeclinedWithoutContactAndEndApplicationForOtherTypes) {
    {
        Gac g([](cardsim::EmvProfile& p) { p.applications.at(0).decision = cardsim::AcDecision::Aac; });
        g.put(0x9F33, hex("000808"));
        g.deliver(g.cardGac(0x50));
        EXPECT_EQ(g.status(), kDeclined);
        EXPECT_EQ(g.ui().at(0), 0x07);
    }
    Gac g([](cardsim::EmvProfile& p) { p.applications.at(0).decision = cardsim::AcDecision::Aac; });
    g.put(0x9C, hex("20"));
    g.put(0x9F6E, hex("0000000000"));  // five bytes: no device type to read
    g.deliver(g.cardGac(0x50));
    EXPECT_EQ(g.status(), kEndApplication);
    EXPECT_EQ(hexOf(g.ui()).substr(0, 10), "1E00000000");
}

// Each case alters one input after the card has signed: a byte of the answer, or a database object
// that goes into the check. 90 is the issuer certificate the key retrieval uses. Every case must
// end End Application with L2 error 02, the CDA failed bit set, message 1C and no data record.
TEST(MclGac, EveryTamperingOfTheSignedDataIsACdaFailure) {
    struct Case {
        const char* what;
        std::function<void(Gac&, Bytes&)> change;
    } cases[] = {
        {"signature", [](Gac&, Bytes& a) { a.at(40) ^= 0x01; }},
        {"hashed answer data", [](Gac&, Bytes& a) { a.at(a.size() - 3) ^= 0x01; }},
        {"cryptogram type in the answer", [](Gac&, Bytes& a) { a.at(6) = 0x80; }},
        {"relay resistance entropy", [](Gac& g, Bytes&) { g.h.db(0xDF8302)->value.at(0) ^= 0x01; }},
        {"relay resistance times", [](Gac& g, Bytes&) { g.h.db(0xDF8305)->value.at(1) ^= 0x01; }},
        {"unpredictable number", [](Gac& g, Bytes&) { g.h.db(0x9F37)->value.at(0) ^= 0x01; }},
        {"issuer certificate", [](Gac& g, Bytes&) { g.h.db(0x90)->value.at(20) ^= 0x01; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gac g;
        Bytes answer = g.cardGac(0x50);
        ASSERT_EQ(hexOf(answer).substr(0, 2), "77");
        c.change(g, answer);
        // The capture starts after the card has answered, so it records only the kernel's handling
        // of the altered answer.
        kernel_test::DebugCapture capture;
        g.deliver(answer);
        EXPECT_EQ(g.status(), kEndApplication);
        EXPECT_EQ(g.l2(), 0x02);
        EXPECT_TRUE(g.cdaFailedBit());
        EXPECT_EQ(g.ui().at(0), 0x1C);
        EXPECT_FALSE(g.outHas(0xFF8105));
        // Only the key retrieval's failure has a line of its own.
        const std::string out = capture.text();
        // None of these phrases may appear anywhere in the captured debug text.
        for (const char* unquoted : {"SDAD verification", "too short", "differ"}) {
            EXPECT_EQ(out.find(unquoted), std::string::npos) << unquoted << "\n" << out;
        }
    }
}

TEST(MclGac, SignedDynamicDataMustCarryWhatTheKernelChecked) {
    {
        // The card did no relay resistance, the kernel believes it did.
        Gac g({}, false);
        // The answer is taken before the database changes, so its signature carries no relay
        // resistance values even though 95 and DF8301 to DF8305 now claim an exchange took place.
        const Bytes answer = g.cardGac(0x50);
        g.put(0x95, hex("0000000002"));
        for (std::uint32_t n : {0xDF8301, 0xDF8302, 0xDF8303, 0xDF8304, 0xDF8305}) g.put(n, hex("0000"));
        g.deliver(answer);
        EXPECT_EQ(g.l2(), 0x02);
        EXPECT_TRUE(g.cdaFailedBit());
    }
    {
        // A CID in the signature other than the one in the answer.
        Gac g({}, false);
        // signedAnswer does not go through cardGac, so the requested TC with CDA is written into
        // DF8114 by hand.
        g.put(0xDF8114, hex("50"));
        // The answer's 9F27 holds 40, while the signature carries 80.
        g.deliver(g.signedAnswer(0x40, {}, 0x80));
        EXPECT_EQ(g.l2(), 0x02);
    }
    {
        // Relay resistance was performed: dynamic data that end at the hash
        // code are too short, and nothing is taken from them.
        Gac g;
        g.put(0xDF8114, hex("50"));
        g.deliver(g.signedAnswer(0x40, {}));
        EXPECT_EQ(g.l2(), 0x02);
        EXPECT_TRUE(g.cdaFailedBit());
        EXPECT_EQ(g.h.db(0x9F4C), nullptr);
    }
    {
        // Relay resistance was performed: 13 of its 14 signed bytes are
        // too short, and nothing is taken from them.
        Gac g;
        g.put(0xDF8114, hex("50"));
        // Removing the last byte leaves 13 of the 14 bytes the kernel expects.
        Bytes values = g.relayResistanceValues();
        values.pop_back();
        g.deliver(g.signedAnswer(0x40, values));
        EXPECT_EQ(g.l2(), 0x02);
        EXPECT_TRUE(g.cdaFailedBit());
        EXPECT_EQ(g.h.db(0x9F4C), nullptr);
    }
    {
        // With an IDS read too, the two summaries stand before the
        // relay-resistance values: the values alone are too short.
        Gac g;
        g.put(0x9F5D, hex("0100"));
        g.put(0xDF8128, hex("80"));
        g.put(0x9F7D, hex("1111111111111111"));
        g.put(0xDF8114, hex("50"));
        g.deliver(g.signedAnswer(0x40, g.relayResistanceValues()));
        EXPECT_EQ(g.l2(), 0x02);
        EXPECT_TRUE(g.cdaFailedBit());
        EXPECT_EQ(g.h.db(0x9F4C), nullptr);
        EXPECT_EQ(g.h.db(0xDF8101), nullptr);
    }
    // With no relay resistance and nothing after the hash, the signature is complete. 9F4C and
    // 9F26 then come from the fixed bytes signedAnswer places before and after the CID.
    Gac g({}, false);
    g.put(0xDF8114, hex("50"));
    g.deliver(g.signedAnswer(0x40, {}));
    EXPECT_EQ(g.status(), kApproved);
    EXPECT_EQ(hexOf(g.h.dbValue(0x9F4C)), "0102030405060708");
    EXPECT_EQ(hexOf(g.h.dbValue(0x9F26)), "A1A2A3A4A5A6A7A8");
}

// The version in 9F5D sets the summary size: 0100 and 1100 give 8 bytes, 0200 gives 16. DF8128 C0
// asks for read and write, 80 for read only. afterHash holds summary 2 and then summary 3. In the
// first case summary 2 is s1 and equals 9F7D, and summary 3 is s3 and differs, so the status is
// C0. When summary 3 repeats summary 2, the card did not write: the status falls to 80, or the
// transaction ends with 0C when DF810A asks to stop.
TEST(MclGac, DataStorageSummariesFromTheSignature) {
    const Bytes s1_8 = hex("1111111111111111"), s3_8 = hex("3333333333333333");
    const Bytes s1_16 = cat(s1_8, s1_8), s3_16 = cat(s3_8, s3_8);
    struct Case {
        const char* what;
        Bytes version;  // 9F5D
        Bytes ids;      // DF8128
        Bytes summary1, afterHash;
        bool relayResistance;
        bool stopIfWriteFailed;
        int l2;  // 0: valid
        int dsStatus;
    } cases[] = {
        {"8-byte read and write", hex("0100"), hex("C0"), s1_8, cat(s1_8, s3_8), false, false, 0, 0xC0},
        {"16-byte read and write with relay resistance", hex("0200"), hex("C0"), s1_16, cat(s1_16, s3_16), true, false,
         0, 0xC0},
        {"read only", hex("0100"), hex("80"), s1_8, s1_8, false, false, 0, 0x80},
        {"version 1 under other bits: 8 bytes", hex("1100"), hex("80"), s1_8, cat(s1_8, s3_8), false, false, 0, 0x80},
        {"summary 2 differs", hex("0100"), hex("80"), s1_8, s3_8, false, false, 0x0B, -1},
        {"no summary 2", hex("0100"), hex("80"), s1_8, {}, false, false, 0x01, -1},
        {"write asked, no summary 3", hex("0100"), hex("C0"), s1_8, s1_8, false, false, 0x01, -1},
        {"card did not write", hex("0100"), hex("C0"), s1_8, cat(s1_8, s1_8), false, false, 0, 0x80},
        {"card did not write, stop asked", hex("0100"), hex("C0"), s1_8, cat(s1_8, s1_8), false, true, 0x0C, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gac g({}, c.relayResistance);
        g.put(0x9F5D, c.version);
        g.put(0xDF8128, c.ids);
        g.put(0x9F7D, c.summary1);
        // 02 asks to stop when the write failed; 00 does not.
        g.put(0xDF810A, Bytes{std::uint8_t(c.stopIfWriteFailed ? 0x02 : 0x00)});
        g.put(0xDF8114, hex("50"));
        Bytes after = c.afterHash;
        // The relay resistance values go after the summaries, matching the layout in the
        // signature.
        if (c.relayResistance) after = cat(after, g.relayResistanceValues());
        g.deliver(g.signedAnswer(0x40, after));
        if (c.l2 == 0) {
            EXPECT_EQ(g.status(), kApproved);
            EXPECT_EQ(g.h.dbValue(0xDF810B).at(0), c.dsStatus);
            EXPECT_EQ(g.h.outDiscretionary(0xDF810B).at(0), c.dsStatus);
        } else {
            EXPECT_EQ(g.status(), kEndApplication);
            EXPECT_EQ(g.l2(), c.l2);
            // Stop on a failed write carries no data record.
            EXPECT_EQ(g.outHas(0xFF8105), c.l2 != 0x0C && (c.ids.at(0) & 0x40) != 0);
        }
    }
}

// Template 80 holds the CID (1 byte), ATC (2) and cryptogram (8). The 11-byte value is accepted,
// and so is 13 + 30 = 43 bytes; 10 and 44 bytes fail with 04. A 9F26 already known, a trailing
// byte or a tag other than 77 or 80 also fail with 04. A CID type that is wrong for what DF8114
// asked fails with 06. An AAC for a TC or an ARQC ends as try another. A format 2 answer without
// 9F36 fails with 01.
TEST(MclGac, FormatOneAndCryptogramTypeChecks) {
    struct Case {
        const char* what;
        std::uint8_t asked;  // DF8114
        Bytes answer;
        bool preset9F26;
        int l2;  // 0: outcome by CID
        int status;
        const char* ids = nullptr;  // DF8128
    } cases[] = {
        {"value of 10 bytes", 0x80, hex("800A80000101020304050607"), false, 0x04, 0},
        {"value of 11 bytes", 0x80, hex("800B8000010102030405060708"), false, 0, kOnline},
        {"value of 43 bytes", 0x80, cat(hex("802B80000101020304050607080102"), Bytes(30, 0x11)), false, 0, kOnline},
        {"value of 44 bytes", 0x80, cat(hex("802C80000101020304050607080102"), Bytes(31, 0x11)), false, 0x04, 0},
        {"cryptogram already known", 0x80, hex("800B8000010102030405060708"), true, 0x04, 0},
        {"trailing byte", 0x80, hex("800B800001010203040506070800"), false, 0x04, 0},
        {"neither 77 nor 80", 0x80, hex("810B8000010102030405060708"), false, 0x04, 0},
        {"TC for an ARQC", 0x80, hex("800B4000010102030405060708"), false, 0x06, 0},
        {"TC for a TC", 0x40, hex("800B4000010102030405060708"), false, 0, kApproved},
        {"ARQC for an AAC", 0x00, hex("800B8000010102030405060708"), false, 0x06, 0},
        {"AAC for a TC", 0x40, hex("800B0000010102030405060708"), false, 0, kTryAnother},
        {"AAC for an ARQC", 0x80, hex("800B0000010102030405060708"), false, 0, kTryAnother},
        {"AAC without a signature after an IDS read", 0x40, hex("800B0000010102030405060708"), false, 0x06, 0, "80"},
        {"reserved type", 0x40, hex("800BC000010102030405060708"), false, 0x06, 0},
        {"CDA asked, none given", 0x50, hex("800B4000010102030405060708"), false, 0x06, 0},
        {"format 2 without the counter", 0x80, hex("77049F270180"), false, 0x01, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gac g({}, false);
        g.put(0xDF8114, Bytes{c.asked});
        if (c.preset9F26) g.put(0x9F26, hex("0102030405060708"));
        if (c.ids != nullptr) g.put(0xDF8128, hex(c.ids));
        g.deliver(cat(c.answer, hex("9000")));
        ASSERT_EQ(g.h.outs.size(), 1u);
        if (c.l2 != 0) {
            EXPECT_EQ(g.status(), kEndApplication);
            EXPECT_EQ(g.l2(), c.l2);
            EXPECT_EQ(g.ui().at(0), 0x1C);
        } else {
            EXPECT_EQ(g.status(), c.status);
        }
    }
    Gac g({}, false);
    // A status word with no data ends with L2 error 03.
    g.deliver(hex("6985"));
    EXPECT_EQ(g.l2(), 0x03);
    // Hex digits 6 to 9 are bytes 3 and 4 of DF8115, which carry the status word 6985.
    EXPECT_EQ(hexOf(g.h.outDiscretionary(0xDF8115)).substr(6, 4), "6985");
}

// An ARQC whose DF4B is 000100 ends in End Application with start B. When an object waits to be
// written after GENERATE AC, exactly one PUT DATA goes out. The last message then has 04 as its
// second byte and only one message is sent. Without writing, two messages are sent and the last
// has 00 there. The trailing 000015 in each message matches the DF812D set just below.
TEST(MclGac, PhoneMessageTableAnswersThePcii) {
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "after a PUT DATA" : "nothing to write");
        Gac g({}, false);
        g.put(0xDF8114, hex("80"));
        g.put(0xDF812D, hex("000015"));
        if (write) {
            Tag* ff8103 = Tag::Create(tagName(0xFF8103), true);
            // Add returns the child it added, so the write list refers to the same object that
            // FF8103 holds in the database.
            g.h.mcl.tagsToWriteYetAfterGenAc.push_back(ff8103->Add(Tag::Create(tagName(0x9F4F), hex("01"), true)));
            g.h.database.SetTag(ff8103);
            g.h.answer = [](const Bytes&) {
                CardAnswer a;
                a.rapdu = hex("9000");
                return a;
            };
        }
        g.deliver(hex("771A9F2701809F360200079F26080102030405060708DF4B030001009000"));
        EXPECT_EQ(g.h.commands.size(), write ? 1u : 0u);
        EXPECT_EQ(g.status(), kEndApplication);
        EXPECT_EQ(g.h.outValue(0xDF8129).at(1) >> 4, 1);              // start B
        EXPECT_EQ(g.h.outValue(0xDF8129).at(4) & 0xE0, 0x60);         // record, UI on restart
        EXPECT_EQ(hexOf(g.ui()).substr(0, 10), "2002000000");           // see phone, then status 02
        // The message goes out when the outcome is ready: 04 once the writing is over.
        ASSERT_EQ(g.h.messages.size(), write ? 1u : 2u);
        EXPECT_EQ(hexOf(g.h.messages.back()->Find(tagname::UIRD)->value).substr(0, 10),
                  write ? "2004000015" : "2000000015");
    }
    // Each bit of the mask 00 03 0F alone sends the holder to the phone.
    for (const char* pcii : {"000200", "000001", "000002", "000004", "000008"}) {
        SCOPED_TRACE(pcii);
        Gac g({}, false);
        g.put(0xDF8114, hex("80"));
        g.deliver(hex(std::string("771A9F2701809F360200079F26080102030405060708DF4B03") + pcii + "9000"));
        EXPECT_EQ(g.status(), kEndApplication);
        EXPECT_EQ(g.h.outValue(0xDF8129).at(1) >> 4, 1);  // start B
    }
}

// With 9F5D 0002 and DF8105 present, exactly one GET DATA for 9F50 follows the answer. A
// well-formed 9F50 06 answer puts 000000012345 into UI bytes 13 onward, after 20 and before 0643.
// A wrong length, an extra byte or a lost link leave zeros there. The transaction is still
// approved in each case.
TEST(MclGac, ApprovalShowsTheBalanceReadAfterGenerateAc) {
    struct Case {
        const char* what;
        Bytes balanceAnswer;  // empty: link lost
        Bytes cvm;            // DF8129 byte 4
        const char* shown;    // DF8116 bytes 14-22
        int message;
    } cases[] = {
        {"balance", hex("9F50060000000123459000"), hex("00"), "200000000123450643", 0x03},
        {"balance with signature", hex("9F50060000000123459000"), hex("10"), "200000000123450643", 0x1A},
        {"answer of another form", hex("9F500500000123459000"), hex("00"), "200000000000000643", 0x03},
        {"extra byte", hex("9F5006000000012345009000"), hex("00"), "200000000000000643", 0x03},
        {"link lost", {}, hex("00"), "200000000000000643", 0x03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gac g;
        g.put(0x9F5D, hex("0002"));
        g.put(0xDF8105, hex("000000000000"));
        // Index 3 of DF8129 is the fourth byte of the outcome. The value 10 there changes the
        // message from 03 to 1A.
        g.h.database.Get(tag_index::global::T_DF8129_AT_108)->value.at(3) = c.cvm.at(0);
        g.h.answer = [&](const Bytes& capdu) {
            CardAnswer a;
            // Any command other than GET DATA for 9F50 gets a default CardAnswer.
            if (hexOf(capdu).substr(0, 8) != "80CA9F50") return a;
            a.rapdu = c.balanceAnswer;
            a.l1Error = c.balanceAnswer.empty() ? 2 : 0;
            return a;
        };
        g.deliver(g.cardGac(0x50));
        ASSERT_EQ(g.h.commands.size(), 1u);
        EXPECT_EQ(hexOf(g.h.commands[0]).substr(0, 8), "80CA9F50");
        EXPECT_EQ(g.status(), kApproved);
        EXPECT_EQ(hexOf(g.ui()).substr(26), c.shown);
        EXPECT_EQ(g.ui().at(0), c.message);
    }
}

// The objects queued in the after-GENERATE-AC list are sent one PUT DATA each until an answer is
// refused or the link is lost. A three-byte tag is never sent. A value over 255 bytes, which a
// one-byte Lc cannot carry, stops the writing before any command. In every case the prepared
// approval is still sent. Bit 80 of DF810E is set only when everything was written.
TEST(MclGac, WritesAfterGenerateAcThenSendsThePreparedOutcome) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, Bytes>> objects;
        std::vector<Bytes> answers;  // per PUT DATA; empty: link lost
        std::size_t sent;
        bool allWritten;
    } cases[] = {
        {"two written", {{0x9F50, hex("000000000100")}, {0x9F4F, hex("01")}}, {hex("9000"), hex("9000")}, 2, true},
        {"second refused", {{0x9F50, hex("01")}, {0x9F4F, hex("02")}, {0x9F4E, hex("03")}}, {hex("9000"), hex("6985")},
         2, false},
        {"link lost", {{0x9F50, hex("01")}, {0x9F4F, hex("02")}}, {{}}, 1, false},
        {"no PUT DATA carries a three-byte tag", {{0x9F50, hex("01")}, {0xDF8101, hex("02")}}, {hex("9000")}, 1, false},
        {"or a value over 255 bytes", {{0x9F50, Bytes(256, 0x01)}}, {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gac g;
        Tag* ff8103 = Tag::Create(tagName(0xFF8103), true);
        for (const auto& o : c.objects) {
            Tag* t = ff8103->Add(Tag::Create(tagName(o.first), o.second, true));
            g.h.mcl.tagsToWriteYetAfterGenAc.push_back(t);
        }
        g.h.database.SetTag(ff8103);
        std::size_t answered = 0;
        g.h.answer = [&](const Bytes&) {
            CardAnswer a;
            // Answers past the end of the case's list default to 9000. An empty entry stands for a
            // lost link, reported with L1 error 3.
            const Bytes r = answered < c.answers.size() ? c.answers[answered] : hex("9000");
            ++answered;
            a.rapdu = r;
            a.l1Error = r.empty() ? 3 : 0;
            return a;
        };
        g.deliver(g.cardGac(0x50));
        ASSERT_EQ(g.h.commands.size(), c.sent);
        if (c.sent > 0) {
            EXPECT_EQ(hexOf(g.h.commands[0]).substr(0, 8), "80DA9F50");
        }
        ASSERT_EQ(g.h.outs.size(), 1u);
        EXPECT_EQ(g.status(), kApproved);
        EXPECT_EQ(g.ui().at(0), 0x03);
        EXPECT_EQ(g.h.outValue(0xDF8129).at(4) & 0xE0, 0xA0);
        EXPECT_EQ((g.h.dbValue(0xDF810E).empty() ? 0 : g.h.dbValue(0xDF810E).at(0)) & 0x80, c.allWritten ? 0x80 : 0);
        // Only the MSG of the end: the 1E / 04 comes once the writing is over.
        ASSERT_EQ(g.h.messages.size(), 1u);
        EXPECT_EQ(hexOf(g.h.messages[0]->Find(tagname::UIRD)->value), "1E04" + std::string(40, '0'));
    }
}

// The time of the torn record the last outcome carries.
Bytes displacedTime(KernelHarness& h) {
    Tag* dd = h.lastOut() != nullptr ? h.lastOut()->Find(tagName(0xFF8106)) : nullptr;
    Tag* r = dd != nullptr ? dd->Find(tagName(0xFF8101)) : nullptr;
    Tag* t = r != nullptr ? r->Find(tagName(0x9F21)) : nullptr;
    return t != nullptr ? t->value : Bytes{};
}

std::size_t tornCount() { return std::size_t(torn.NumberOfRecords()); }

// A record of another card, n seconds before the reference time.
Tag* otherRecord(const char* time) {
    Tag* r = Tag::Create(tagName(0xFF8101), true);
    r->Add(Tag::Create(tagName(0x5A), hex("5413330089019999"), true));
    r->Add(Tag::Create(tagName(0x9A), hex("251214"), true));
    r->Add(Tag::Create(tagName(0x9F21), hex(time), true));
    return r;
}

// Three cases. First, the default DF811D of 00 writes no record, and DF8115 byte 0 carries the L1
// error. Second, a limit of 02 without DRDOL still writes nothing, but with the IDS write bit set
// the outcome carries a data record and message 1C. Third, with two other records already at the
// limit of 2, the oldest (080000) leaves with the outcome and the newest record is this card's. It
// holds the unpredictable number in DF8113 and the CDOL data in DF8107.
TEST(MclGac, LostCardAtGenerateAcLeavesATornRecord) {
    {
        Gac g;
        g.cardGac(0x50);
        g.lose(2);
        EXPECT_EQ(tornCount(), 0u);  // the log is off by default
        EXPECT_EQ(g.status(), kEndApplication);
        EXPECT_EQ(hexOf(g.ui()).substr(0, 10), "2102000000");
        EXPECT_EQ(g.h.outDiscretionary(0xDF8115).at(0), 2);
    }
    {
        Gac g;
        g.put(0xDF811D, hex("02"));
        g.put(0xDF8128, hex("40"));
        g.drop(0x9F51);  // no DRDOL: no recovery, but the card may have written
        g.lose(3);
        EXPECT_EQ(tornCount(), 0u);
        EXPECT_EQ(g.ui().at(0), 0x1C);
        EXPECT_EQ(g.h.outDiscretionary(0xDF8115).at(5), 0x1C);
        EXPECT_TRUE(g.outHas(0xFF8105));
    }
    Gac g;
    torn.AddRecord(otherRecord("080000"));
    torn.AddRecord(otherRecord("081000"));
    g.put(0xDF811D, hex("02"));
    g.cardGac(0x50);
    g.lose(1);
    EXPECT_EQ(tornCount(), 2u);
    EXPECT_EQ(hexOf(displacedTime(g.h)), "080000");
    Tag* newest = torn.Begin()->record;
    EXPECT_EQ(hexOf(newest->Find(tagName(0x5A))->value), "5413330089010011");
    EXPECT_EQ(newest->Find(tagName(0xDF8113))->value, g.un);  // DRDOL 9F3704
    EXPECT_EQ(newest->Find(tagName(0xDF8107))->value, g.cdol);
}

// The torn record keeps every object of its list the transaction holds
// with a value, and nothing else.
TEST(MclGac, TornRecordKeepsItsWholeList) {
    const std::vector<std::uint32_t> listed = {
        0x9F02,   0x9F03,   0x5A,     0x5F34,   0xDF8104, 0xDF8107, 0x9F34,   0xDF8113, 0x9F7D, 0xDF8128,
        0x9F1E,   0xDF8111, 0xDF8114, 0x9F33,   0x9F1A,   0x9F35,   0x95,     0x9F53,   0x5F2A, 0x9A,
        0x9F21,   0x9C,     0x9F37,   0xDF8301, 0xDF8302, 0xDF8303, 0xDF8304, 0xDF8305, 0xDF8306, 0xDF8307};
    Gac g;
    int i = 0;
    for (std::uint32_t name : listed) {
        // The pre-increment gives each filled object its own second byte: 01 01, 01 02, and so on.
        if (g.h.db(name) == nullptr || g.h.db(name)->value.empty()) g.put(name, Bytes{0x01, std::uint8_t(++i)});
    }
    g.put(0x9F03, {});  // held without a value: left out
    g.put(0x57, hex("5413330089010011D4912201"));
    g.put(0xDF811D, hex("01"));
    g.lose(1);
    ASSERT_EQ(tornCount(), 1u);
    std::vector<std::uint32_t> kept = listed;
    kept.erase(std::find(kept.begin(), kept.end(), 0x9F03u));
    EXPECT_EQ(childNames(torn.Begin()->record), containerOrder(kept));
}

// A configuration that lowers the limit below the records kept: the log
// shrinks to the limit, the oldest record leaves with the outcome.
TEST(MclGac, LoweredTornLogLimitShrinksTheLog) {
    Gac g;
    for (const char* time : {"080000", "080500", "081000"}) torn.AddRecord(otherRecord(time));
    g.put(0xDF811D, hex("01"));
    g.cardGac(0x50);
    g.lose(1);
    ASSERT_EQ(tornCount(), 1u);
    EXPECT_EQ(hexOf(torn.Begin()->record->Find(tagName(0x5A))->value), "5413330089010011");
    EXPECT_EQ(hexOf(displacedTime(g.h)), "080000");
}

// The first tap, with limit 1 and L1 error 2, leaves a record. The second tap uses a new 9F37 and
// no DF8107, finds the record by PAN and PSN, and clones it. The RECOVER AC answer must then empty
// the log, restore the original unpredictable number, run the balance read and approve.
TEST(MclGac, TornTransactionIsRecoveredOnTheNextTap) {
    Gac g;
    g.put(0xDF811D, hex("01"));
    g.cardGac(0x50);  // the card processed it
    g.lose(2);
    ASSERT_EQ(tornCount(), 1u);

    // Next tap of the same card: a new unpredictable number, the record found.
    g.h.outs.clear();
    g.put(0x9F37, hex("99999999"));
    g.drop(0xDF8107);
    g.h.mcl.tornRecordPosition = torn.GetRecordByPAN(g.h.db(0x5A), g.h.db(0x5F34));
    ASSERT_TRUE(g.h.mcl.tornRecordPosition != torn.End());
    g.h.mcl.tornRecord = Tag::Clone(g.h.mcl.tornRecordPosition->record);
    // With the balance read after the answer: back to this wait, then the end.
    g.put(0x9F5D, hex("0002"));
    g.put(0xDF8105, {});
    // The two literals join to 80 D0 00 00 04 A1B2C3D4 00, a RECOVER AC that carries the torn
    // transaction's unpredictable number.
    g.deliver(g.h.card->apdu(hex("80D000000" "4A1B2C3D400")), Mcl::S10_WAIT_RECOVER_AC);
    EXPECT_EQ(tornCount(), 0u);
    EXPECT_EQ(g.h.dbValue(0x9F37), g.un);  // copied back from the record
    ASSERT_EQ(g.h.commands.size(), 1u);
    EXPECT_EQ(g.status(), kApproved);
    EXPECT_FALSE(g.cdaFailedBit());
    EXPECT_EQ(hexOf(g.ui()).substr(26), "200000000100000643");
}

TEST(MclGac, RefusedRecoverAcOrLostLinkKeepsTheRecord) {
    {
        Gac g;
        torn.AddRecord(otherRecord("081000"));
        g.h.mcl.tornRecordPosition = torn.Begin();
        g.h.mcl.tornRecord = Tag::Clone(torn.Begin()->record);
        // Commands are cleared so that front() is the first command the kernel sends after the
        // refusal.
        g.h.commands.clear();
        g.deliver(hex("6985"), Mcl::S10_WAIT_RECOVER_AC);
        // A fresh GENERATE AC follows; its answer takes the record out of the log.
        ASSERT_FALSE(g.h.commands.empty());
        EXPECT_EQ(hexOf(g.h.commands.front()).substr(0, 4), "80AE");
        EXPECT_EQ(tornCount(), 0u);
        ASSERT_EQ(g.h.outs.size(), 1u);
    }
    Gac g;
    torn.AddRecord(otherRecord("081000"));
    g.h.mcl.tornRecordPosition = torn.Begin();
    g.h.mcl.tornRecord = Tag::Clone(torn.Begin()->record);
    // A lost link during RECOVER AC leaves the record in the log and shows message 21.
    g.lose(1, Mcl::S10_WAIT_RECOVER_AC);
    EXPECT_EQ(tornCount(), 1u);
    EXPECT_EQ(g.ui().at(0), 0x21);
}

// The old record has this card's PAN and PSN, and the limit is 05. A lost link during the second
// GENERATE AC replaces a plain record, leaving one. A record with the IDS write bit is kept,
// leaving two. The last part shows that a refused answer still empties the log, and that the
// outcome carries the old record.
TEST(MclGac, SecondGenerateAcReplacesOrKeepsTheTornRecord) {
    for (bool idsWrite : {false, true}) {
        SCOPED_TRACE(idsWrite ? "record with IDS write" : "plain record");
        Gac g;
        g.put(0xDF811D, hex("05"));
        Tag* old = otherRecord("081000");
        old->Find(tagName(0x5A))->value = g.h.dbValue(0x5A);
        old->Add(Tag::Create(tagName(0x5F34), g.h.dbValue(0x5F34), true));
        if (idsWrite) old->Add(Tag::Create(tagName(0xDF8128), hex("40"), true));
        torn.AddRecord(old);
        g.h.mcl.tornRecordPosition = torn.Begin();
        g.h.mcl.tornRecord = Tag::Clone(torn.Begin()->record);
        g.cardGac(0x50);
        g.lose(2, Mcl::S11_WAIT_GAC2);
        EXPECT_EQ(tornCount(), idsWrite ? 2u : 1u);
        EXPECT_EQ(g.ui().at(0), 0x21);
    }
    // Any answer removes the record; an invalid one carries it when the card
    // may have written.
    Gac g;
    Tag* old = otherRecord("081000");
    old->Add(Tag::Create(tagName(0xDF8128), hex("40"), true));
    torn.AddRecord(old);
    g.h.mcl.tornRecordPosition = torn.Begin();
    g.h.mcl.tornRecord = Tag::Clone(torn.Begin()->record);
    g.deliver(hex("6A81"), Mcl::S11_WAIT_GAC2);
    EXPECT_EQ(tornCount(), 0u);
    EXPECT_EQ(g.l2(), 0x03);
    EXPECT_EQ(hexOf(displacedTime(g.h)), "081000");
}

// The answer to the GENERATE AC sent after a refused RECOVER AC ends as the
// first one would, with the labels of its own state.
TEST(MclGac, SecondGenerateAcAnswerEndsLikeTheFirst) {
    struct Case {
        const char* what;
        std::function<Bytes(Gac&)> answer;
        int status;
        int l2;
        const char* labels;
    } cases[] = {
        {"the card's ARQC", [](Gac& g) { return g.cardGac(0x90); }, kOnline, 0,
         "S11.8 S11.25 S11.41 S11.43.1 S11.112 S11.116"},
        {"status bytes", [](Gac&) { return hex("6A81"); }, kEndApplication, 0x03, "S11.7"},
        {"an answer that does not parse", [](Gac&) { return hex("77039F2701" "9000"); }, kEndApplication, 0x04,
         "S11.8"},
        {"no counter, no cryptogram type", [](Gac&) { return hex("770B9F26081122334455667788" "9000"); },
         kEndApplication, 0x01, "S11.8 S11.19"},
        {"TC where ARQC was asked for",
         [](Gac& g) {
             // DF8114 is set inside the lambda, which runs before deliver, so the kernel checks
             // the TC against an ARQC request.
             g.put(0xDF8114, hex("80"));
             return hex("800B4000071122334455667788" "9000");
         },
         kEndApplication, 0x06, "S11.8 S11.21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gac g;
        torn.AddRecord(otherRecord("081000"));
        g.h.mcl.tornRecordPosition = torn.Begin();
        g.h.mcl.tornRecord = Tag::Clone(torn.Begin()->record);
        const Bytes answer = c.answer(g);
        std::string text;
        {
            // The capture is scoped to deliver, so the labels come only from handling the second
            // answer.
            kernel_test::DebugCapture capture;
            g.deliver(answer, Mcl::S11_WAIT_GAC2);
            text = capture.text();
        }
        EXPECT_EQ(tornCount(), 0u);
        EXPECT_EQ(g.status(), c.status);
        EXPECT_EQ(g.l2(), c.l2);
        EXPECT_EQ(stateLabels(text, "S11."), c.labels);
        if (c.status == kOnline) {
            EXPECT_FALSE(g.cdaFailedBit());
        }
    }
}

// The torn record holds DF8128 C0 and its own 9F7D. When that summary equals the s1 signed as
// summary 2, the transaction approves. Otherwise it ends with 0B, and the outcome carries the old
// record.
TEST(MclGac, SecondGenerateAcChecksTheSummaryTheTornTransactionRead) {
    const Bytes s1 = hex("1111111111111111");
    for (bool same : {true, false}) {
        SCOPED_TRACE(same ? "same summary" : "summary changed since the torn transaction");
        Gac g({}, false);
        g.put(0x9F5D, hex("0100"));
        g.put(0xDF8128, hex("80"));
        g.put(0x9F7D, s1);
        g.put(0xDF8114, hex("50"));
        Tag* old = otherRecord("081000");
        old->Add(Tag::Create(tagName(0xDF8128), hex("C0"), true));
        old->Add(Tag::Create(tagName(0x9F7D), same ? s1 : hex("2222222222222222"), true));
        torn.AddRecord(old);
        g.h.mcl.tornRecordPosition = torn.Begin();
        g.h.mcl.tornRecord = Tag::Clone(torn.Begin()->record);
        g.deliver(g.signedAnswer(0x40, s1), Mcl::S11_WAIT_GAC2);
        EXPECT_EQ(tornCount(), 0u);
        if (same) {
            EXPECT_EQ(g.status(), kApproved);
        } else {
            EXPECT_EQ(g.l2(), 0x0B);
            EXPECT_EQ(hexOf(displacedTime(g.h)), "081000");
        }
    }
}

// Relay resistance without CDA: the cryptogram's answer rewrites track 2
// equivalent data before the data record takes it, in either GENERATE AC wait.
TEST(MclGac, RelayResistanceWithoutCdaRewritesTrack2EquivalentData) {
    // Runs for both waits, with and without relay resistance. Without it, 95 ends in 01 instead of
    // 02 while the fixture's DF8301 to DF8305 values stay in the database. A format 1 ARQC is
    // delivered each time.
    const Bytes track2 = hex("5413330089010011D49122010000000000000F");
    for (int state : {int(Mcl::S9_WAIT_GAC1), int(Mcl::S11_WAIT_GAC2)}) {
        for (bool relayResistance : {false, true}) {
            SCOPED_TRACE(std::to_string(state) + (relayResistance ? " relay resistance" : " none"));
            Gac g;
            if (!relayResistance) g.put(0x95, hex("0000000001"));  // its values held, but not performed
            g.put(0xDF8114, hex("80"));
            g.put(0x57, track2);
            if (state == Mcl::S11_WAIT_GAC2) {
                torn.AddRecord(otherRecord("081000"));
                g.h.mcl.tornRecordPosition = torn.Begin();
                g.h.mcl.tornRecord = Tag::Clone(torn.Begin()->record);
            }
            g.deliver(hex("800B8000010102030405060708" "9000"), state);
            EXPECT_EQ(g.status(), kOnline);
            Tag* record = g.h.lastOut()->Find(tagName(0xFF8105));
            ASSERT_NE(record, nullptr);
            Tag* inRecord = record->Find(tagName(0x57));
            ASSERT_NE(inRecord, nullptr);
            const std::string was = hexOf(track2), now = hexOf(inRecord->value);
            // The first 24 hex digits are the 16 of the PAN, the D, 4912 and 201; they must be
            // unchanged in both cases.
            EXPECT_EQ(now.substr(0, 24), was.substr(0, 24));  // the PAN and expiry kept
            EXPECT_EQ(now != was, relayResistance);
        }
    }
}

// An approved tap is followed by a lost link that leaves a torn record. The captured text must
// contain the S9.27 label and "torn log". Neither the PAN nor the first 32 hex digits of the ICC
// public key modulus may appear in clear.
TEST(MclGac, DebugOutputShowsNeitherCardNumberNorKeys) {
    kernel_test::DebugCapture capture;
    std::string modulus;
    {
        Gac g;
        g.put(0xDF811D, hex("01"));
        g.deliver(g.cardGac(0x50));
        EXPECT_EQ(g.status(), kApproved);
        // The modulus is read while the fixture is alive; the check runs after it is gone.
        modulus = hexOf(g.h.mcl.lists[Mcl::ICC_PK_MODULUS]);
        // Outcomes are cleared so lastOut is the one from the lost link.
        g.h.outs.clear();
        g.h.database.Remove(g.h.db(0x9F27)->info->index);
        g.h.database.Remove(g.h.db(0x9F36)->info->index);
        g.lose(2);
        EXPECT_EQ(tornCount(), 1u);
    }
    const std::string out = capture.text();
    EXPECT_NE(out.find("S9.27"), std::string::npos);
    EXPECT_NE(out.find("torn log"), std::string::npos);
    for (const std::string& secret : {std::string("5413330089010011"), modulus.substr(0, 32)}) {
        EXPECT_FALSE(kernel_test::showsInClear(out, secret)) << secret << "\n" << kernel_test::linesShowing(out, secret);
    }
}

}  // namespace
