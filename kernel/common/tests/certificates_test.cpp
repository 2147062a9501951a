// Key recovery from the card's certificates: the test PKI's real keys end to
// end, then one changed field at a time, each failing with its own reason.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common_test_util.h"
#include "debug_capture.h"
#include "kernel_common/database.h"
#include "kernel_core/kernel_base.h"

using namespace common_test;
using namespace kernel_common;

namespace {

// Today is December 2025, so an expiry coded 12 25 is still valid, 11 25 has expired and 12 30
// lies ahead.
const YearMonth kToday{2025, 12};

// Real keys from the test PKI, loaded from PEM files under keyPath. staticData is the PAN object
// (5A 08) followed by the AIP object (82 02 1980), which matches the tag list "82" used below.
struct RealPki : ::testing::Test {
    cardsim::RsaKey ca = cardsim::RsaKey::fromPemFile(keyPath("ca_f1.pem"));
    cardsim::RsaKey issuer = cardsim::RsaKey::fromPemFile(keyPath("issuer.pem"));
    cardsim::RsaKey icc = cardsim::RsaKey::fromPemFile(keyPath("icc.pem"));
    Bytes pan = hex("5413330089020013");
    cardsim::CertificateFields fields{hex("1230"), hex("000001")};
    Bytes staticData = hex("5A0854133300890200138202 1980");
};

// Both steps run on real keys. The issuer key comes from the CA key, then the ICC key from the
// recovered issuer key.
TEST_F(RealPki, RecoversTheIssuerThenTheIccKey) {
    const auto issuerCert = cardsim::makeIssuerCertificate(ca, issuer, pan, fields);
    IssuerCertificateData id;
    id.caIndex = 0xF1;
    id.certificate = issuerCert.signedBlock;
    // The remainder is set only when the builder produced one. An empty remainder would count as a
    // value, not as absent, in the certificate data.
    if (!issuerCert.remainder.empty()) id.remainder = issuerCert.remainder;
    id.exponent = issuer.exponent();
    id.pan = pan;
    RecoveryRules rules;
    rules.today = kToday;
    Recovered issuerKey;
    // ASSERT rather than EXPECT, because the ICC step below signs and checks with issuerKey and
    // would be meaningless if this failed.
    ASSERT_TRUE(recoverIssuerKey(publicOf(ca), id, rules, issuerKey).ok());
    EXPECT_EQ(issuerKey.key.modulus, issuer.modulus());
    EXPECT_EQ(issuerKey.key.exponent, issuer.exponent());

    const auto iccCert = cardsim::makeIccCertificate(issuer, icc, pan, fields, staticData);
    IccCertificateData cd;
    cd.certificate = iccCert.signedBlock;
    if (!iccCert.remainder.empty()) cd.remainder = iccCert.remainder;
    cd.exponent = icc.exponent();
    cd.pan = pan;
    cd.staticData = staticData;
    cd.sdaTagList = hex("82");
    Recovered iccKey;
    ASSERT_TRUE(recoverIccKey(issuerKey.key, cd, rules, iccKey).ok());
    EXPECT_EQ(iccKey.key.modulus, icc.modulus());

    // The same certificate as a PIN key certificate hashes no static data.
    cd.staticData.clear();
    // The certificate was signed over staticData. Clearing it changes the hashed input, so the ICC
    // recovery reports HashMismatch rather than any format error.
    EXPECT_EQ(recoverIccKey(issuerKey.key, cd, rules, iccKey).failure, KeyFailure::HashMismatch);
    // A certificate built with no static data, which recoverPinKey accepts with the same card
    // data.
    const auto pinCert = cardsim::makeIccCertificate(issuer, icc, pan, fields, {});
    cd.certificate = pinCert.signedBlock;
    cd.remainder = pinCert.remainder;
    EXPECT_TRUE(recoverPinKey(issuerKey.key, cd, rules, iccKey).ok());
}

// ---- issuer certificate, field by field ----

struct IssuerFields {
    // With the 15-byte header (13 listed bytes plus key length and exponent length) and 21 bytes
    // of hash and trailer, 64 - 15 - 21 = 28 key bytes fit in the block.
    std::size_t n = 64;  // CA modulus length
    // Bytes 0 to 12 are 6A, format 02, issuer identifier 541333 padded with FF (bytes 2 to 5),
    // expiry 12 25 (bytes 6 to 7), serial 000001 (bytes 8 to 10), then hash algorithm 01 and key
    // algorithm 01.
    Bytes header = hex("6A02 541333FF 1225 000001 0101");
    // 20 fits in the 28 free bytes, so by default there is no remainder. 60 would leave 32 bytes
    // in the remainder.
    std::size_t keyLength = 20;
    Bytes exponent = hex("03");
    std::optional<Bytes> pan = hex("5413330089020013");
    bool withRemainder = true;
    // When set, one bit of the embedded hash is flipped after framing, so every other field stays
    // valid.
    bool breakHash = false;
};

// The header is completed with the key and exponent lengths, then the certificate is framed for a
// CA key of identity type. Its public operation hands the block back unchanged, so the test's own
// block is what the recovery parses.
KeyResult recoverIssuer(const IssuerFields& f, const RecoveryRules& rules, Recovered& out) {
    Bytes header = f.header;
    header.push_back(std::uint8_t(f.keyLength));
    header.push_back(std::uint8_t(f.exponent.size()));
    Bytes key(f.keyLength);
    // Key bytes run 0x80, 0x81, and so on. The table checks the first byte and the length of the
    // recovered modulus.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(0x80 + i);
    Block b = frame(f.n, header, key, f.exponent, {});
    // Index n - 5 lies inside the 20-byte hash, which occupies n - 21 to n - 2 and sits before the
    // BC trailer.
    if (f.breakHash) b.block[f.n - 5] ^= 0x01;
    IssuerCertificateData d;
    d.caIndex = 0xF1;
    d.certificate = b.block;
    // Clearing withRemainder drops the remainder even when the key needed one, which produces
    // RemainderMissing.
    if (f.withRemainder && !b.remainder.empty()) d.remainder = b.remainder;
    d.exponent = f.exponent;
    d.pan = f.pan;
    return recoverIssuerKey(identityKey(f.n), d, rules, out);
}

TEST(IssuerKey, EachFieldFailsWithItsReason) {
    struct Case {
        const char* what;
        // A case may change both the certificate fields and the rules, starting from fresh
        // defaults.
        std::function<void(IssuerFields&, RecoveryRules&)> change;
        KeyFailure want;
    } cases[] = {
        {"genuine, key within the certificate", [](IssuerFields&, RecoveryRules&) {}, KeyFailure::None},
        {"genuine, key with a remainder", [](IssuerFields& f, RecoveryRules&) { f.keyLength = 60; }, KeyFailure::None},
        {"header", [](IssuerFields& f, RecoveryRules&) { f.header[0] = 0x6B; }, KeyFailure::Format},
        {"format", [](IssuerFields& f, RecoveryRules&) { f.header[1] = 0x04; }, KeyFailure::Format},
        {"hash algorithm", [](IssuerFields& f, RecoveryRules&) { f.header[11] = 0x02; }, KeyFailure::Format},
        {"key algorithm", [](IssuerFields& f, RecoveryRules&) { f.header[12] = 0x02; }, KeyFailure::Format},
        {"hash", [](IssuerFields& f, RecoveryRules&) { f.breakHash = true; }, KeyFailure::HashMismatch},
        {"remainder needed and absent",
         [](IssuerFields& f, RecoveryRules&) {
             f.keyLength = 60;
             f.withRemainder = false;
         },
         KeyFailure::RemainderMissing},
        {"no PAN", [](IssuerFields& f, RecoveryRules&) { f.pan.reset(); }, KeyFailure::PanMissing},
        {"other issuer", [](IssuerFields& f, RecoveryRules&) { f.pan = hex("5413340089020013"); },
         KeyFailure::PanMismatch},
        {"padded digit compared on its high nibble",
         [](IssuerFields& f, RecoveryRules&) { f.header[4] = 0x3F; }, KeyFailure::None},
        {"padded digit differs", [](IssuerFields& f, RecoveryRules&) { f.header[4] = 0x4F; },
         KeyFailure::PanMismatch},
        {"a high F nibble ends the identifier", [](IssuerFields& f, RecoveryRules&) { f.header[4] = 0xF1; },
         KeyFailure::None},
        {"valid through this month", [](IssuerFields& f, RecoveryRules&) { f.header[6] = 0x12; f.header[7] = 0x25; },
         KeyFailure::None},
        {"expired last month", [](IssuerFields& f, RecoveryRules&) { f.header[6] = 0x11; }, KeyFailure::Expired},
        {"year 49 is 2049", [](IssuerFields& f, RecoveryRules&) { f.header[7] = 0x49; }, KeyFailure::None},
        {"year 50 is 1950", [](IssuerFields& f, RecoveryRules&) { f.header[7] = 0x50; }, KeyFailure::Expired},
        {"expiry tolerated",
         [](IssuerFields& f, RecoveryRules& r) {
             f.header[6] = 0x11;
             r.tolerateIssuerExpiry = true;
         },
         KeyFailure::None},
        {"revoked",
         [](IssuerFields&, RecoveryRules& r) {
             r.isRevoked = [](std::uint8_t index, const Bytes& serial) {
                 return index == 0xF1 && serial == hex("000001");
             };
         },
         KeyFailure::Revoked},
        {"another serial revoked",
         [](IssuerFields&, RecoveryRules& r) {
             r.isRevoked = [](std::uint8_t, const Bytes& serial) { return serial == hex("000002"); };
         },
         KeyFailure::None},
        {"no exponent", [](IssuerFields& f, RecoveryRules&) { f.exponent.clear(); }, KeyFailure::DataMissing},
    };
    // Each case builds its own IssuerFields and RecoveryRules, so no change leaks into the next
    // case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IssuerFields f;
        RecoveryRules rules;
        rules.today = kToday;
        c.change(f, rules);
        Recovered out;
        const KeyResult r = recoverIssuer(f, rules, out);
        EXPECT_EQ(r.failure, c.want) << toString(r.failure);
        // Every failure, and every success, is reported at the issuer certificate stage.
        EXPECT_EQ(r.stage, KeyStage::IssuerCertificate);
        if (c.want == KeyFailure::None) {
            EXPECT_EQ(out.key.modulus.size(), f.keyLength);
            EXPECT_EQ(out.key.modulus.front(), 0x80);
            // expired is true only in the tolerated-expiry case, where an expired certificate was
            // still accepted.
            EXPECT_EQ(out.expired, rules.tolerateIssuerExpiry);
        }
    }
}

// The certificate is checked first against the modulus length (63 against 64), then against the
// room its fixed fields need.
TEST(IssuerKey, RefusesACertificateOfAnotherLengthOrShorterThanItsFrame) {
    RecoveryRules rules;
    rules.today = kToday;
    IssuerCertificateData d;
    d.certificate = Bytes(63, 0x10);
    d.exponent = hex("03");
    Recovered out;
    EXPECT_EQ(recoverIssuerKey(identityKey(64), d, rules, out).failure, KeyFailure::CertificateLength);
    // A key too short for the certificate's fixed fields opens nothing.
    d.certificate = hex("6A02BC");
    // Here the lengths agree (3 and 3), but three bytes cannot hold the header fields, so the
    // result is Format, not CertificateLength.
    EXPECT_EQ(recoverIssuerKey(identityKey(3), d, rules, out).failure, KeyFailure::Format);
}

// The RSA operation takes as many bytes as the modulus has: an input of
// another length is refused, never run.
TEST(PublicOperation, RefusesAnInputOfAnotherLengthThanTheModulus) {
    Bytes out;
    // The identity key returns its input, so the output equals the 64 input bytes.
    ASSERT_TRUE(publicOperation(identityKey(64), Bytes(64, 0x10), out));
    EXPECT_EQ(out, Bytes(64, 0x10));
    // Inputs one byte short or one byte long are rejected without producing output.
    EXPECT_FALSE(publicOperation(identityKey(64), Bytes(63, 0x10), out));
    EXPECT_FALSE(publicOperation(identityKey(64), Bytes(65, 0x10), out));
}

TEST(IssuerKey, AKeyLengthBeyondTheCertificateAndItsRemainderFails) {
    // The certificate says 60 key bytes; it and the remainder hold 59.
    IssuerFields f;
    // The header declares 60 key bytes and a 1-byte exponent. Only 59 are given: 28 in the block
    // and 31 in the remainder.
    Bytes header = f.header;
    header.push_back(60);
    header.push_back(1);
    const Block b = frame(f.n, header, Bytes(59, 0x81), f.exponent, {});
    IssuerCertificateData d;
    d.caIndex = 0xF1;
    d.certificate = b.block;
    d.remainder = b.remainder;
    d.exponent = f.exponent;
    d.pan = f.pan;
    RecoveryRules rules;
    rules.today = kToday;
    Recovered out;
    // The remainder is present, so the failure is KeyLength, not RemainderMissing.
    EXPECT_EQ(recoverIssuerKey(identityKey(f.n), d, rules, out).failure, KeyFailure::KeyLength);
}

// ---- ICC certificate, field by field ----

struct IccFields {
    // The 21-byte header (19 listed bytes plus two lengths) leaves 80 - 21 - 21 = 38 key bytes in
    // the block. 30 fits; 70 leaves a 32-byte remainder.
    std::size_t n = 80;  // issuer modulus length
    // Bytes 0 to 18 are 6A, format 04, the full PAN padded with FF to 10 bytes (bytes 2 to 11),
    // expiry 12 25 (bytes 12 to 13), serial (bytes 14 to 16), then hash algorithm 01 at byte 17
    // and key algorithm 01 at byte 18.
    Bytes header = hex("6A04 5413330089020013FFFF 1225 000001 0101");
    std::size_t keyLength = 30;
    Bytes exponent = hex("03");
    std::optional<Bytes> pan = hex("5413330089020013");
    Bytes staticData = hex("5F24032612318202 1980");
    Bytes sdaTagList = hex("82");
    bool withRemainder = true;
    Bytes hashedStaticData;  // what the card signed; default: staticData
    // When set, the hash covers hashedStaticData, while the card data carries staticData. This
    // lets the two differ.
    bool signedSet = false;
};

KeyResult recoverIcc(const IccFields& f, const RecoveryRules& rules, Recovered& out) {
    Bytes header = f.header;
    header.push_back(std::uint8_t(f.keyLength));
    header.push_back(std::uint8_t(f.exponent.size()));
    // The static data is appended to the hashed input after the exponent, as the card would sign
    // it.
    Block b = frame(f.n, header, Bytes(f.keyLength, 0x91), f.exponent, f.signedSet ? f.hashedStaticData : f.staticData);
    IccCertificateData d;
    d.certificate = b.block;
    if (f.withRemainder && !b.remainder.empty()) d.remainder = b.remainder;
    d.exponent = f.exponent;
    d.pan = f.pan;
    d.staticData = f.staticData;
    d.sdaTagList = f.sdaTagList;
    return recoverIccKey(identityKey(f.n), d, rules, out);
}

// The vendor date rule with an expired certificate: only 5F24 against the
// vendor date (DF51; null: not configured) decides.
std::function<void(IccFields&, RecoveryRules&)> vendorRule(const char* applicationExpiry, const char* vendorDate) {
    // Byte 12 set to 0x11 makes the certificate expire in November 2025, one month before kToday.
    // Only the vendor date rule can then accept it.
    return [=](IccFields& f, RecoveryRules& r) {
        f.header[12] = 0x11;
        r.iccExpiry = IccExpiry::VendorDate;
        r.applicationExpiry = hex(applicationExpiry);
        // With a null vendor date, the rule's vendorDate stays unset.
        if (vendorDate != nullptr) r.vendorDate = hex(vendorDate);
    };
}

// Each case starts from a genuine ICC certificate and changes one field or rule.
TEST(IccKey, EachFieldFailsWithItsReason) {
    struct Case {
        const char* what;
        std::function<void(IccFields&, RecoveryRules&)> change;
        KeyFailure want;
    } cases[] = {
        {"genuine", [](IccFields&, RecoveryRules&) {}, KeyFailure::None},
        {"genuine with a remainder", [](IccFields& f, RecoveryRules&) { f.keyLength = 70; }, KeyFailure::None},
        {"format 03", [](IccFields& f, RecoveryRules&) { f.header[1] = 0x03; }, KeyFailure::Format},
        {"format 14 refused", [](IccFields& f, RecoveryRules&) { f.header[1] = 0x14; }, KeyFailure::Format},
        {"format 14 where allowed",
         [](IccFields& f, RecoveryRules& r) {
             // Format 14 fails unless acceptIccFormat14 is set.
             f.header[1] = 0x14;
             r.acceptIccFormat14 = true;
         },
         KeyFailure::None},
        {"hash algorithm", [](IccFields& f, RecoveryRules&) { f.header[17] = 0x02; }, KeyFailure::Format},
        {"remainder needed and absent",
         [](IccFields& f, RecoveryRules&) {
             f.keyLength = 70;
             f.withRemainder = false;
         },
         KeyFailure::RemainderMissing},
        {"static data changed",
         [](IccFields& f, RecoveryRules&) {
             // The hash is made over the original data, then the data handed to the recovery has
             // its last byte flipped.
             f.signedSet = true;
             f.hashedStaticData = f.staticData;
             f.staticData.back() ^= 0x01;
         },
         KeyFailure::HashMismatch},
        {"tag list names more than the AIP", [](IccFields& f, RecoveryRules&) { f.sdaTagList = hex("829F36"); },
         KeyFailure::TagList},
        {"tag list whose last name is cut short", [](IccFields& f, RecoveryRules&) { f.sdaTagList = hex("829F"); },
         KeyFailure::TagList},
        {"tag list of a name cut short", [](IccFields& f, RecoveryRules&) { f.sdaTagList = hex("9F"); },
         KeyFailure::TagList},
        {"tag list naming the AIP twice", [](IccFields& f, RecoveryRules&) { f.sdaTagList = hex("8282"); },
         KeyFailure::None},
        {"PAN differs", [](IccFields& f, RecoveryRules&) { f.pan = hex("5413330089020014"); },
         KeyFailure::PanMismatch},
        {"PAN longer than 10 bytes", [](IccFields& f, RecoveryRules&) { f.pan = Bytes(11, 0x11); },
         KeyFailure::PanMismatch},
        {"no PAN", [](IccFields& f, RecoveryRules&) { f.pan.reset(); }, KeyFailure::PanMissing},
        {"expired", [](IccFields& f, RecoveryRules&) { f.header[12] = 0x11; }, KeyFailure::Expired},
        {"expired, vendor date met", vendorRule("251214", "251214"), KeyFailure::None},
        {"vendor date after the application's expiry", vendorRule("251213", "251214"), KeyFailure::Expired},
        {"vendor date of four bytes read by its first three", vendorRule("251214", "25121499"), KeyFailure::None},
        {"vendor date of four bytes after the application's expiry", vendorRule("251214", "25121500"),
         KeyFailure::Expired},
        {"vendor date of two bytes", vendorRule("251214", "2512"), KeyFailure::Expired},
        {"vendor date not configured", vendorRule("301231", nullptr), KeyFailure::Expired},
        {"expiry left to the kernel",
         [](IccFields& f, RecoveryRules& r) {
             // Expiry 01 25 is eleven months past, and with Ignore it does not fail.
             f.header[12] = 0x01;
             r.iccExpiry = IccExpiry::Ignore;
         },
         KeyFailure::None},
    };
    // Each case starts from fresh IccFields and RecoveryRules, with today fixed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IccFields f;
        RecoveryRules rules;
        rules.today = kToday;
        c.change(f, rules);
        Recovered out;
        const KeyResult r = recoverIcc(f, rules, out);
        EXPECT_EQ(r.failure, c.want) << toString(r.failure);
        EXPECT_EQ(r.stage, KeyStage::IccCertificate);
        if (c.want == KeyFailure::None) {
            // The whole key must come back, including the bytes carried in the remainder when
            // keyLength is 70.
            EXPECT_EQ(out.key.modulus, Bytes(f.keyLength, 0x91));
        }
    }
}

// The fast DDA retrieval writes the lines of its own steps only: a key
// that needs its missing remainder fails without a line.
TEST(FastDdaLabels, AMissingRemainderFailsWithoutALine) {
    RecoveryRules rules;
    rules.today = kToday;
    // The fast DDA labels are in effect for both recoveries below.
    rules.labels = fastDdaRecoveryLabels();
    IssuerFields issuer;
    issuer.keyLength = 60;
    // Both certificates need a remainder (60 > 28 and 70 > 38), and neither gets one.
    issuer.withRemainder = false;
    IccFields icc;
    icc.keyLength = 70;
    icc.withRemainder = false;
    Recovered out;
    kernel_test::DebugCapture capture;
    EXPECT_EQ(recoverIssuer(issuer, rules, out).failure, KeyFailure::RemainderMissing);
    EXPECT_EQ(recoverIcc(icc, rules, out).failure, KeyFailure::RemainderMissing);
    // No captured debug text mentions the key size. find returns npos here, and the text is
    // printed on failure.
    EXPECT_EQ(capture.text().find("key size"), std::string::npos) << capture.text();
}

// A kernel with nothing but its database: no process, so no CA key.
struct BareKernel : KernelBase {
    // Dispatch does nothing; only the database and the working lists are used.
    void dispatch(int, Tag*) override {}
};
using KeptKeys = KernelDatabase;

// Keys are kept only when both came; what stood in the working vectors
// before stays otherwise.
TEST_F(KeptKeys, NothingIsKeptWhenTheKeysCannotBeRecovered) {
    // Each case fails before any certificate is read, at the CA key stage.
    struct Case {
        const char* what;
        const char* caIndex;  // null: no 8F
        KeyFailure failure;
    } cases[] = {
        {"no CA key index", nullptr, KeyFailure::DataMissing},
        {"empty CA key index", "", KeyFailure::DataMissing},
        {"no CA key of that index", "F1", KeyFailure::CaKeyNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's single database is reused, so each case clears it first.
        db.Clear();
        if (c.caIndex != nullptr) put(&db, 0x8F, hex(c.caIndex));
        BareKernel kernel;
        kernel.database = &db;
        // Each working list is seeded with one distinct byte. A failed retrieval must leave all
        // four exactly as they were.
        for (int i = 0; i < 4; ++i) kernel.lists[i] = Bytes{std::uint8_t(i)};
        CardKeys keys;
        const KeyResult r = retrieveAndKeepCardKeys(kernel, {}, false, keys);
        EXPECT_EQ(r.failure, c.failure);
        // A missing index, an empty index and an unknown index are all reported at the CA key
        // stage.
        EXPECT_EQ(r.stage, KeyStage::CaKey);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(kernel.lists[i], Bytes{std::uint8_t(i)});
    }
}

// The certificates' card data as the database holds them: a missing
// remainder or PAN is none, an empty one is a value.
TEST_F(KeptKeys, TheCertificatesCardDataComeFromTheDatabase) {
    // For each expected field, nullopt means the object was not in the database, and Bytes{} means
    // it was present but empty.
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, const char*>> objects;
        std::optional<Bytes> issuerRemainder, iccRemainder, pan;
    } cases[] = {
        {"all of them",
         {{0x8F, "F1"}, {0x90, "AA"}, {0x92, "BB"}, {0x9F32, "03"}, {0x5A, "5413"}, {0x9F46, "CC"},
          {0x9F48, "DD"}, {0x9F47, "010001"}, {0x9F4A, "82"}},
         hex("BB"), hex("DD"), hex("5413")},
        {"no remainders, no PAN", {{0x8F, "F1"}, {0x90, "AA"}, {0x9F32, "03"}, {0x9F46, "CC"}, {0x9F47, "010001"}},
         std::nullopt, std::nullopt, std::nullopt},
        {"empty remainders", {{0x8F, "F1"}, {0x92, ""}, {0x9F48, ""}}, Bytes{}, Bytes{}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db.Clear();
        // Objects go into a freshly cleared database, so a case sees only its own objects.
        for (const auto& o : c.objects) put(&db, o.first, hex(o.second));
        const IssuerCertificateData issuer = issuerCertificateDataOf(&db);
        // Every case puts 8F F1, so the index is 0xF1 each time.
        EXPECT_EQ(issuer.caIndex, 0xF1);
        EXPECT_EQ(issuer.certificate, valueOf(&db, 0x90));
        EXPECT_EQ(issuer.exponent, valueOf(&db, 0x9F32));
        // Only a remainder object that is present yields a value. An empty 92 gives empty bytes,
        // not nullopt.
        EXPECT_EQ(issuer.remainder, c.issuerRemainder);
        EXPECT_EQ(issuer.pan, c.pan);
        // The static data is passed in by the caller, not read from the database. It comes back
        // unchanged as staticData.
        const IccCertificateData icc = iccCertificateDataOf(&db, hex("5A08"));
        EXPECT_EQ(icc.certificate, valueOf(&db, 0x9F46));
        EXPECT_EQ(icc.exponent, valueOf(&db, 0x9F47));
        EXPECT_EQ(icc.remainder, c.iccRemainder);
        // Both certificate data sets take the same PAN, from 5A.
        EXPECT_EQ(icc.pan, c.pan);
        EXPECT_EQ(icc.staticData, hex("5A08"));
        EXPECT_EQ(icc.sdaTagList, valueOf(&db, 0x9F4A));
    }
}

}  // namespace
