/*
 * Google Test cases that drive EmvCard with raw APDUs built by command() and read results through
 * swOf() and objects(). The fixture gives each test a fresh card from the test profile, and
 * startTransaction() selects its application and runs GET PROCESSING OPTIONS. The tests cover
 * selection and directories, malformed or out-of-order commands, both GPO formats, combined
 * signatures with relay resistance data, counters and decisions, tearing recovery, checksums for
 * the mag-stripe path, PIN verification, contact-only commands and profile loading errors.
 * Signatures are checked by recovering the block with the ICC key's publicOp and recomputing its
 * SHA-1.
 */
#include "cardsim/emv_card.h"

#include <gtest/gtest.h>

#include "cardsim/test_pki.h"
#include "test_data.h"

using namespace cardsim;
using cardsim::testing::hex;

namespace {

// Builds a short APDU: header, then Lc and data when data is given, then Le 00. E.g. command(0x80,
// 0xCA, 0x9F, 0x36) gives 80 CA 9F 36 00.
Bytes command(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data = {}) {
    Bytes c = {cla, ins, p1, p2};
    if (!data.empty()) {
        c.push_back(static_cast<std::uint8_t>(data.size()));
        append(c, data);
    }
    c.push_back(0x00);
    return c;
}

// Reads the last two bytes as a big-endian status word. Answers shorter than two bytes give 0.
std::uint16_t swOf(const Bytes& r) { return r.size() < 2 ? 0 : static_cast<std::uint16_t>(r[r.size() - 2] << 8 | r.back()); }

// The data objects inside the template of an answer, by tag.
std::map<std::uint32_t, Bytes> objects(const Bytes& answer) {
    std::map<std::uint32_t, Bytes> out;
    std::vector<Tlv> outer, inner;
    // Parses the answer without its status word and opens only the first outer object. A tag
    // repeated inside it keeps its last value.
    EXPECT_TRUE(readTlvs(answer.data(), answer.size() - 2, outer));
    if (outer.empty()) return out;
    const auto* v = answer.data() + outer[0].valueBegin;
    EXPECT_TRUE(readTlvs(v, outer[0].valueLength, inner));
    for (const auto& t : inner) out[t.tag] = Bytes(v + t.valueBegin, v + t.valueBegin + t.valueLength);
    return out;
}

struct EmvCardTest : ::testing::Test {
    EmvCard card{cardsim::testing::mastercardProfile()};
    const Bytes aid = hex("A0000000041010");
    // CDOL1 of the profile: 66 bytes, 9F37 at offset 25.
    Bytes cdol1(std::uint8_t fill, const Bytes& un) {
        // Every byte except the unpredictable number at offsets 25 to 28 takes the fill value.
        Bytes d(66, fill);
        std::copy(un.begin(), un.end(), d.begin() + 25);
        return d;
    }
    // ASSERT inside a void helper only returns from the helper, so a failing step here does not
    // stop the calling test.
    void startTransaction() {
        ASSERT_EQ(swOf(card.apdu(command(0x00, 0xA4, 0x04, 0x00, aid))), 0x9000);
        // PDOL data 06 43 inside template 83; the tests below use the same two bytes.
        ASSERT_EQ(swOf(card.apdu(command(0x80, 0xA8, 0x00, 0x00, hex("83020643")))), 0x9000);
    }
};

TEST_F(EmvCardTest, PpseListsTheApplicationWithPriorityAndKernel) {
    const Bytes r = card.apdu(command(0x00, 0xA4, 0x04, 0x00, Bytes{'2', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'}));
    EXPECT_EQ(toHex(r), "6F33840E325041592E5359532E4444463031A521BF0C1E611C4F07A0000000041010500A4D4153544552434152448701019F2A0102" "9000");
}

TEST_F(EmvCardTest, SelectAnswersTheFciWithItsPdol) {
    const Bytes r = card.apdu(command(0x00, 0xA4, 0x04, 0x00, aid));
    ASSERT_EQ(swOf(r), 0x9000);
    EXPECT_NE(toHex(r).find("9F38039F1A02"), std::string::npos);
    // An AID that is not on the card answers 6A82.
    EXPECT_EQ(swOf(card.apdu(command(0x00, 0xA4, 0x04, 0x00, hex("A0000000031010")))), 0x6A82);
}

TEST_F(EmvCardTest, RefusesCommandsOutOfOrderOrMalformed) {
    struct Case { const char* what; Bytes cmd; std::uint16_t sw; };
    // Status words follow ISO 7816: 6985 for conditions not satisfied, 6700 for wrong length, 6E00
    // for class and 6D00 for instruction not supported.
    const Case cases[] = {
        {"GPO before SELECT", command(0x80, 0xA8, 0, 0, hex("83020643")), 0x6985},
        {"GENERATE AC before SELECT", command(0x80, 0xAE, 0x80, 0, Bytes(66, 0)), 0x6985},
        {"three bytes", {0x00, 0xA4, 0x04}, 0x6700},
        {"Lc longer than the data", {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0}, 0x6700},
        {"extended length", {0x00, 0xA4, 0x04, 0x00, 0x00, 0x00, 0x01, 0xA0}, 0x6700},
        {"wrong class", command(0x80, 0xA4, 0x04, 0x00, aid), 0x6E00},
        {"unknown instruction", command(0x00, 0x12, 0, 0), 0x6D00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(swOf(card.apdu(c.cmd)), c.sw);
    }
    ASSERT_EQ(swOf(card.apdu(command(0x00, 0xA4, 0x04, 0x00, aid))), 0x9000);
    // Template 83 with one byte, where the PDOL needs two, gives 6700. A different template tag
    // gives 6A80.
    EXPECT_EQ(swOf(card.apdu(command(0x80, 0xA8, 0, 0, hex("830106")))), 0x6700) << "PDOL data of the wrong length";
    EXPECT_EQ(swOf(card.apdu(command(0x80, 0xA8, 0, 0, hex("8402064300")))), 0x6A80) << "not template 83";
    // P2 0x14 is SFI 2 shifted left three bits plus 4 (P1 is a record number), so P1 09 asks for
    // record 9 of SFI 2.
    EXPECT_EQ(swOf(card.apdu(command(0x00, 0xB2, 0x09, 0x14))), 0x6A83) << "record 9 of SFI 2";
}

TEST_F(EmvCardTest, GpoAnswersBothFormats) {
    startTransaction();
    // A second GPO under the same selection is refused.
    EXPECT_EQ(toHex(card.apdu(command(0x80, 0xA8, 0, 0, hex("83020643")))), "6985") << "only one GPO per selection";
    auto profile = cardsim::testing::mastercardProfile();
    profile.applications[0].gpoFormat = 1;
    EmvCard format1(std::move(profile));
    format1.apdu(command(0x00, 0xA4, 0x04, 0x00, aid));
    EXPECT_EQ(toHex(format1.apdu(command(0x80, 0xA8, 0, 0, hex("83020643")))), "800E1981080101001001020218010300" "9000");
}

TEST_F(EmvCardTest, CdaSignatureCoversCryptogramAndRelayResistanceData) {
    startTransaction();
    const Bytes entropy = hex("01020304");
    const Bytes errd = card.apdu(command(0x80, 0xEA, 0x00, 0x00, entropy));
    ASSERT_EQ(swOf(errd), 0x9000);
    ASSERT_EQ(errd.size(), 14u);
    // The 14-byte answer is tag 80, length 0A, ten value bytes and the status word. Bytes 6 to 11
    // are the six timing bytes checked next.
    EXPECT_EQ(toHex(Bytes(errd.begin(), errd.begin() + 2)), "800A");
    EXPECT_EQ(toHex(Bytes(errd.begin() + 6, errd.end() - 2)), "001000300010");

    const Bytes cdol = cdol1(0x00, entropy);
    // P1 0x90 is ARQC (0x80) plus the combined signature bit (0x10). The entropy also fills the
    // unpredictable number slot of CDOL1.
    const Bytes r = card.apdu(command(0x80, 0xAE, 0x90, 0x00, cdol));  // ARQC with CDA
    ASSERT_EQ(swOf(r), 0x9000);
    auto obj = objects(r);
    EXPECT_EQ(obj[0x9F27], hex("80"));
    EXPECT_EQ(obj[0x9F36], hex("0002"));
    EXPECT_EQ(obj.count(0x9F26), 0u) << "with CDA the cryptogram travels inside the signature";
    const auto& key = *card.profile().applications[0].iccKey;
    const Bytes blk = key.publicOp(obj[0x9F4B]);
    ASSERT_EQ(blk.size(), key.modulus().size());
    EXPECT_EQ(blk[0], 0x6A);
    EXPECT_EQ(blk[1], 0x05);
    EXPECT_EQ(blk.back(), 0xBC);
    // The hash covers the recovered block from after 6A up to the hash, followed by the
    // unpredictable number.
    Bytes hashed(blk.begin() + 1, blk.end() - 21);
    append(hashed, entropy);
    EXPECT_EQ(sha1(hashed), Bytes(blk.end() - 21, blk.end() - 1));
    const Bytes dyn(blk.begin() + 4, blk.begin() + 4 + blk[3]);
    // The sizes add up to 52 bytes. Only the last 14 are checked: the terminal's 4 entropy bytes,
    // then the 10 value bytes of the relay answer.
    ASSERT_EQ(dyn.size(), 1 + 8 + 1 + 8 + 20 + 14u);
    Bytes relay = entropy;
    append(relay, Bytes(errd.begin() + 2, errd.end() - 2));
    EXPECT_EQ(Bytes(dyn.end() - 14, dyn.end()), relay);
}

TEST_F(EmvCardTest, CryptogramsChangeWithEveryTransaction) {
    std::set<Bytes> seen;
    for (int i = 0; i < 3; ++i) {
        // Each round starts a new transaction on the same card, so only the counter differs
        // between the three GENERATE AC inputs.
        card.reset();
        startTransaction();
        const Bytes r = card.apdu(command(0x80, 0xAE, 0x80, 0x00, cdol1(0x00, hex("00000000"))));
        ASSERT_EQ(swOf(r), 0x9000);
        seen.insert(objects(r)[0x9F26]);
    }
    EXPECT_EQ(seen.size(), 3u) << "same terminal data, different counter";
    EXPECT_EQ(card.atc(), 4);
}

TEST_F(EmvCardTest, DecisionFollowsTheProfile) {
    auto profile = cardsim::testing::mastercardProfile();
    profile.applications[0].decision = AcDecision::Aac;
    EmvCard declining(std::move(profile));
    declining.apdu(command(0x00, 0xA4, 0x04, 0x00, aid));
    declining.apdu(command(0x80, 0xA8, 0, 0, hex("83020643")));
    // The terminal asks for ARQC with a combined signature, but the profile forces AAC, so the
    // answer carries a plain 8-byte cryptogram.
    const auto obj = objects(declining.apdu(command(0x80, 0xAE, 0x90, 0x00, cdol1(0, hex("01020304")))));
    EXPECT_EQ(obj.at(0x9F27), hex("00"));
    EXPECT_EQ(obj.count(0x9F4B), 0u) << "an AAC is never signed";
    EXPECT_EQ(obj.at(0x9F26).size(), 8u);
    // A card asked for TC may only answer TC, ARQC or AAC, never the reserved type.
    startTransaction();
    // Uses the fixture's card, not the declining one. P1 0xC0 sets both cryptogram type bits and
    // gives 6A86.
    EXPECT_EQ(swOf(card.apdu(command(0x80, 0xAE, 0xC0, 0x00, cdol1(0, hex("01020304"))))), 0x6A86);
}

TEST_F(EmvCardTest, RecoverAcReplaysTheTornAnswer) {
    startTransaction();
    const Bytes first = card.apdu(command(0x80, 0xAE, 0x90, 0x00, cdol1(0x01, hex("0A0B0C0D"))));
    card.reset();  // the card left the field before the terminal had the answer
    card.apdu(command(0x00, 0xA4, 0x04, 0x00, aid));
    // RECOVER AC with the same unpredictable number returns the torn GENERATE AC answer byte for
    // byte, although the card was reset and selected again.
    EXPECT_EQ(card.apdu(command(0x80, 0xD0, 0x00, 0x00, hex("0A0B0C0D"))), first);
}

TEST_F(EmvCardTest, MagStripeChecksumCountsTransactions) {
    startTransaction();
    // P1 8E, P2 80 with four bytes of UDOL data. Two checksums under one GPO are allowed, and each
    // raises the counter.
    const auto a = objects(card.apdu(command(0x80, 0x2A, 0x8E, 0x80, hex("00000001"))));
    const auto b = objects(card.apdu(command(0x80, 0x2A, 0x8E, 0x80, hex("00000001"))));
    EXPECT_EQ(a.at(0x9F36), hex("0002"));
    EXPECT_EQ(b.at(0x9F36), hex("0003"));
    EXPECT_NE(a.at(0x9F61), b.at(0x9F61));
    EXPECT_EQ(a.at(0x9F60).size(), 2u);
}

// A phone asked for a verified holder (9F7E bit 2 in its UDOL data) first
// points at itself without CVC3, then answers with the verification done.
TEST(MagStripePhone, VerifiesItsHolderBetweenTwoTaps) {
    auto files = diskFiles();
    EmvCard phone(loadEmvProfile(*files(cardsim::testing::shareDir() + "/mastercard_mag_stripe_phone.json"),
                                 cardsim::testing::shareDir(), files));
    auto tap = [&phone](const Bytes& udolData) {
        phone.apdu(command(0x00, 0xA4, 0x04, 0x00, hex("A0000000041010")));
        EXPECT_EQ(swOf(phone.apdu(command(0x80, 0xA8, 0x00, 0x00, hex("83020643")))), 0x9000);
        return phone.apdu(command(0x80, 0x2A, 0x8E, 0x80, udolData));
    };
    // This phone's UDOL data is five bytes, so four bytes give 6700. Each tap repeats SELECT and
    // GPO first.
    EXPECT_EQ(toHex(tap(hex("00001234"))), "6700") << "UDOL data of another length";
    const auto first = objects(tap(hex("0000123403")));
    EXPECT_EQ(first.count(0x9F61), 0u);
    EXPECT_EQ(first.at(0xDF4B), hex("000100"));
    const auto second = objects(tap(hex("0000567803")));
    EXPECT_EQ(second.at(0xDF4B), hex("001000"));
    EXPECT_EQ(second.at(0x9F61).size(), 2u);
    EXPECT_EQ(second.at(0x9F60).size(), 2u);
    EXPECT_EQ(second.at(0x9F36), hex("0009"));
    EXPECT_EQ(phone.lastChecksumData(), hex("0000567803"));
    // With bit 2 clear in the last byte, DF4B stays zero and the checksum 9F61 is given at once.
    const auto unasked = objects(tap(hex("0000567801")));
    EXPECT_EQ(unasked.at(0xDF4B), hex("000000"));
    EXPECT_EQ(unasked.count(0x9F61), 1u);
}

TEST_F(EmvCardTest, GetDataPutDataAndPinTries) {
    startTransaction();
    // GET DATA takes the tag from P1 P2. An unknown tag such as 9F4F answers 6A88.
    EXPECT_EQ(toHex(card.apdu(command(0x80, 0xCA, 0x9F, 0x36))), "9F360200019000");
    EXPECT_EQ(toHex(card.apdu(command(0x80, 0xCA, 0x9F, 0x4F))), "6A88");
    EXPECT_EQ(toHex(card.apdu(command(0x80, 0xDA, 0x9F, 0x50, hex("000000000500")))), "9000");
    EXPECT_EQ(toHex(card.apdu(command(0x80, 0xCA, 0x9F, 0x50))), "9F50060000000005009000");
    EXPECT_EQ(toHex(card.apdu(command(0x80, 0xDA, 0x5A, 0x00, hex("01")))), "6985") << "not writable";
    const Bytes wrong = hex("241111FFFFFFFFFF"), right = hex("241234FFFFFFFFFF");
    // VERIFY with P2 80 carries a plaintext PIN block. A wrong PIN answers 63C2, and the try
    // counter 9F17 then reads 02.
    EXPECT_EQ(toHex(card.apdu(command(0x00, 0x20, 0x00, 0x80, wrong))), "63C2");
    EXPECT_EQ(toHex(card.apdu(command(0x80, 0xCA, 0x9F, 0x17))), "9F1701029000");
    // A correct PIN restores the counter to 03. Three more wrong tries block it, so even the
    // correct PIN then gets 6983.
    EXPECT_EQ(toHex(card.apdu(command(0x00, 0x20, 0x00, 0x80, right))), "9000");
    EXPECT_EQ(toHex(card.apdu(command(0x80, 0xCA, 0x9F, 0x17))), "9F1701039000");
    for (int i = 0; i < 3; ++i) card.apdu(command(0x00, 0x20, 0x00, 0x80, wrong));
    EXPECT_EQ(toHex(card.apdu(command(0x00, 0x20, 0x00, 0x80, right))), "6983") << "blocked";
    EXPECT_EQ(swOf(card.apdu(command(0x00, 0x84, 0x00, 0x00))), 0x9000);
    // GET CHALLENGE returns 8 bytes plus the status word.
    EXPECT_EQ(card.apdu(command(0x00, 0x84, 0x00, 0x00)).size(), 10u);
}

TEST_F(EmvCardTest, EncipheredPinNeedsTheCardsChallenge) {
    startTransaction();
    const auto& key = *card.profile().applications[0].iccKey;
    // Plain block: 7F, the 8-byte PIN block and the 8-byte challenge, padded with 5A to the
    // modulus length and raised to the public exponent, for the card's private key to undo.
    auto encipher = [&](const Bytes& challenge, const char* pinBlock) {
        Bytes plain = {0x7F};
        append(plain, hex(pinBlock));
        append(plain, challenge);
        plain.resize(key.modulus().size(), 0x5A);
        return key.publicOp(plain);
    };
    EXPECT_EQ(toHex(card.apdu(command(0x00, 0x20, 0x00, 0x88, encipher(Bytes(8, 0), "241234FFFFFFFFFF")))), "6985")
        << "no challenge asked for yet";
    Bytes challenge = card.apdu(command(0x00, 0x84, 0x00, 0x00));
    challenge.resize(8);
    // A challenge was asked for, but the block carries zeros instead, so the card answers 6A80.
    EXPECT_EQ(toHex(card.apdu(command(0x00, 0x20, 0x00, 0x88, encipher(Bytes(8, 0), "241234FFFFFFFFFF")))), "6A80")
        << "another challenge";
    challenge = card.apdu(command(0x00, 0x84, 0x00, 0x00));
    challenge.resize(8);
    // Each test step asks for a fresh challenge because the card consumes one per VERIFY.
    EXPECT_EQ(toHex(card.apdu(command(0x00, 0x20, 0x00, 0x88, encipher(challenge, "241111FFFFFFFFFF")))), "63C2");
    challenge = card.apdu(command(0x00, 0x84, 0x00, 0x00));
    challenge.resize(8);
    const Bytes good = encipher(challenge, "241234FFFFFFFFFF");
    EXPECT_EQ(toHex(card.apdu(command(0x00, 0x20, 0x00, 0x88, good))), "9000");
    EXPECT_EQ(toHex(card.apdu(command(0x00, 0x20, 0x00, 0x88, good))), "6985") << "a challenge serves once";
}

// A contact card: the second GENERATE AC signs over the PDOL, CDOL1 and
// CDOL2 data, EXTERNAL AUTHENTICATE and script commands answer as profiled.
TEST(ContactEmvCard, SecondGenerateAcExternalAuthenticateAndScripts) {
    EmvProfile profile = cardsim::testing::mastercardProfile();
    auto contact = std::make_shared<ContactBehaviour>();
    contact->secondDecision = AcDecision::Aac;
    contact->adviceOnDecline = true;
    contact->externalAuthenticate = 0x6300;
    contact->scriptAnswers = {0x9000, 0x6A82};
    profile.applications[0].contact = contact;
    // Sets the low bit of the first AIP byte. The next test expects a combined signature at the
    // second GENERATE AC with this bit set.
    profile.applications[0].aip[0] |= 0x01;
    EmvCard card(std::move(profile));
    ASSERT_EQ(swOf(card.apdu(command(0x00, 0xA4, 0x04, 0x00, hex("A0000000041010")))), 0x9000);
    EXPECT_EQ(swOf(card.apdu(command(0x00, 0x82, 0x00, 0x00, Bytes(10, 0x11)))), 0x6985);  // before any cryptogram
    ASSERT_EQ(swOf(card.apdu(command(0x80, 0xA8, 0x00, 0x00, hex("83020643")))), 0x9000);
    Bytes cdol1(66, 0x00);
    const Bytes first = card.apdu(command(0x80, 0xAE, 0x80, 0x00, cdol1));
    ASSERT_EQ(objects(first)[0x9F27], hex("80"));
    EXPECT_EQ(swOf(card.apdu(command(0x00, 0x82, 0x00, 0x00, Bytes(10, 0x11)))), 0x6300);
    // CLA 84 commands take the profiled script answers in order: 9000, then 6A82, then 9000 once
    // the list is used up.
    EXPECT_EQ(swOf(card.apdu(command(0x84, 0x24, 0x00, 0x00, hex("1122334455667788")))), 0x9000);
    EXPECT_EQ(swOf(card.apdu(command(0x84, 0x1E, 0x00, 0x00))), 0x6A82);
    EXPECT_EQ(swOf(card.apdu(command(0x84, 0x1E, 0x00, 0x00))), 0x9000);

    // CDOL2 of the profile: 91 (10), 8A (2), 95 (5), 9F37 (4), 9F4C (8).
    Bytes cdol2(29, 0x00);
    const Bytes un = hex("A1A2A3A4");
    // The unpredictable number follows 10 + 2 + 5 = 17 bytes of CDOL2 data.
    std::copy(un.begin(), un.end(), cdol2.begin() + 17);
    // P1 0x50 asks for TC with a combined signature. The profile's second decision forces an AAC
    // with the advice bit, so the answer is 08.
    const Bytes second = card.apdu(command(0x80, 0xAE, 0x50, 0x00, cdol2));
    auto obj = objects(second);
    EXPECT_EQ(obj[0x9F27], hex("08"));  // an AAC that asks for an advice
    EXPECT_EQ(obj.count(0x9F26), 1u) << "an AAC carries no combined signature";
    // Only two GENERATE AC commands are allowed per transaction.
    EXPECT_EQ(swOf(card.apdu(command(0x80, 0xAE, 0x40, 0x00, cdol2))), 0x6985);  // no third
}

TEST(ContactEmvCard, ACombinedSignatureAtTheSecondGenerateAcCoversAllThreeDolData) {
    EmvProfile profile = cardsim::testing::mastercardProfile();
    profile.applications[0].contact = std::make_shared<ContactBehaviour>();
    profile.applications[0].aip[0] |= 0x01;
    EmvCard card(std::move(profile));
    ASSERT_EQ(swOf(card.apdu(command(0x00, 0xA4, 0x04, 0x00, hex("A0000000041010")))), 0x9000);
    ASSERT_EQ(swOf(card.apdu(command(0x80, 0xA8, 0x00, 0x00, hex("83020643")))), 0x9000);
    const Bytes cdol1(66, 0x01);
    ASSERT_EQ(swOf(card.apdu(command(0x80, 0xAE, 0x80, 0x00, cdol1))), 0x9000);
    Bytes cdol2(29, 0x02);
    const Bytes un = hex("B1B2B3B4");
    std::copy(un.begin(), un.end(), cdol2.begin() + 17);
    const Bytes r = card.apdu(command(0x80, 0xAE, 0x50, 0x00, cdol2));
    auto obj = objects(r);
    ASSERT_EQ(obj[0x9F27], hex("40"));
    const auto& key = *card.profile().applications[0].iccKey;
    const Bytes blk = key.publicOp(obj[0x9F4B]);
    ASSERT_EQ(blk.size(), key.modulus().size());
    Bytes hashed(blk.begin() + 1, blk.end() - 21);
    append(hashed, un);
    // The unpredictable number of CDOL2 closes the hash, as at the first GENERATE AC.
    EXPECT_EQ(sha1(hashed), Bytes(blk.end() - 21, blk.end() - 1));
    const Bytes dyn(blk.begin() + 4, blk.begin() + 4 + blk[3]);
    Bytes tx = hex("0643");
    append(tx, cdol1);
    append(tx, cdol2);
    append(tx, makeTlv(0x9F27, obj[0x9F27]));
    append(tx, makeTlv(0x9F36, obj[0x9F36]));
    append(tx, makeTlv(0x9F10, obj[0x9F10]));
    // Bytes 18 to 37 of the dynamic data must equal the SHA-1 of PDOL data, CDOL1, CDOL2 and the
    // CID, ATC and IAD objects, in that order.
    EXPECT_EQ(Bytes(dyn.begin() + 18, dyn.begin() + 38), sha1(tx));
}

TEST(EmvProfileLoader, RefusesInconsistentProfiles) {
    struct Case { const char* what; const char* json; };
    const Case cases[] = {
        {"not JSON", "{"},
        {"no applications", "{\"applications\":[]}"},
        {"short AID", R"({"applications":[{"aid":"A000","gpo":{"aip":"0000"},"card_key":"00112233445566778899AABBCCDDEEFF"}]})"},
        {"AFL names a missing record", R"({"applications":[{"aid":"A0000000041010","gpo":{"aip":"0000","afl":"08010101"},"card_key":"00112233445566778899AABBCCDDEEFF"}]})"},
        {"record names a tag without value", R"({"applications":[{"aid":"A0000000041010","gpo":{"aip":"0000"},"records":[{"sfi":1,"record":1,"tags":["5A"]}],"card_key":"00112233445566778899AABBCCDDEEFF"}]})"},
        {"bad hex", R"({"applications":[{"aid":"A00000000410G0","gpo":{"aip":"0000"},"card_key":"00112233445566778899AABBCCDDEEFF"}]})"},
        {"CDOL1 cut inside a tag", R"({"applications":[{"aid":"A0000000041010","gpo":{"aip":"0000"},"data":{"8C":"9F02069F"},"card_key":"00112233445566778899AABBCCDDEEFF"}]})"},
        {"card key of 8 bytes", R"({"applications":[{"aid":"A0000000041010","gpo":{"aip":"0000"},"card_key":"0011223344556677"}]})"},
        {"missing key file", R"({"applications":[{"aid":"A0000000041010","gpo":{"aip":"0000"},"data":{"5A":"5413"},"card_key":"00112233445566778899AABBCCDDEEFF","pki":{"rid":"A000000004","ca_index":"F1","ca_key":"x","issuer_key":"y","icc_key":"z"}}]})"},
        {"record too long", R"({"applications":[{"aid":"A0000000041010","gpo":{"aip":"0000"},"records":[{"sfi":1,"record":1,"tags":["9F10"]}],"data":{"9F10":"00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"},"card_key":"00112233445566778899AABBCCDDEEFF"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty base directory with disk files makes the key names x, y and z unreadable, which
        // the "missing key file" case relies on.
        EXPECT_THROW(loadEmvProfile(c.json, "", diskFiles()), ProfileError);
    }
}

// A contact card's payment system environment lists its applications in one
// directory record; SELECT NEXT walks the applications a partial name
// matches; a blocked application answers 6283 and cannot be used.
TEST(ContactEmvCard, DirectorySelectNextAndBlockedApplication) {
    EmvProfile profile = cardsim::testing::mastercardProfile();
    EmvApplication second = profile.applications[0];
    second.aid = hex("A0000000043060");
    second.label = "MAESTRO";
    auto blocked = std::make_shared<ContactBehaviour>();
    blocked->blocked = true;
    second.contact = blocked;
    profile.applications[0].contact = std::make_shared<ContactBehaviour>();
    profile.applications.push_back(second);
    const Bytes pse = hex("315041592E5359532E4444463031");
    {
        EmvCard noPse(profile);
        // Without a pseSfi the directory name is not found.
        EXPECT_EQ(swOf(noPse.apdu(command(0x00, 0xA4, 0x04, 0x00, pse))), 0x6A82);
    }
    profile.pseSfi = 1;
    EmvCard card(std::move(profile));
    const Bytes fci = card.apdu(command(0x00, 0xA4, 0x04, 0x00, pse));
    ASSERT_EQ(swOf(fci), 0x9000);
    EXPECT_EQ(Bytes(fci.begin(), fci.end() - 2), hex("6F1A 840E315041592E5359532E4444463031 A508 880101 5F2D02656E"));
    // P2 0x0C is SFI 1 shifted left three bits plus 4, so this reads record 1 of SFI 1. Record 2
    // does not exist and answers 6A83.
    const Bytes record = card.apdu(hex("00B2010C00"));
    ASSERT_EQ(swOf(record), 0x9000);
    EXPECT_EQ(Bytes(record.begin(), record.end() - 2),
              hex("7031 6118 4F07A0000000041010 500A4D41535445524341524 4 870101"
                  " 6115 4F07A0000000043060 50074D41455354524F 870101"));
    EXPECT_EQ(swOf(card.apdu(hex("00B2020C00"))), 0x6A83);

    const Bytes first = card.apdu(command(0x00, 0xA4, 0x04, 0x00, hex("A000000004")));
    EXPECT_EQ(swOf(first), 0x9000);
    // P2 02 selects the next application matching the partial AID. The blocked one answers 6283
    // with its FCI but is not left selected, so GPO then gets 6985.
    const Bytes next = card.apdu(command(0x00, 0xA4, 0x04, 0x02, hex("A000000004")));
    EXPECT_EQ(swOf(next), 0x6283) << "the blocked application still shows its FCI";
    EXPECT_GT(next.size(), 2u);
    EXPECT_EQ(swOf(card.apdu(command(0x80, 0xA8, 0x00, 0x00, hex("8300")))), 0x6985) << "nothing selected";
    // Once no further application matches, SELECT NEXT answers 6A82.
    EXPECT_EQ(swOf(card.apdu(command(0x00, 0xA4, 0x04, 0x02, hex("A000000004")))), 0x6A82);
}

}  // namespace
