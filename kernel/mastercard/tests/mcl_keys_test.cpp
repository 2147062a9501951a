// Public key retrieval and the dynamic signature, with the simulated card's
// test PKI: its certificates, its CA key in the configuration, its signature.
#include <gtest/gtest.h>

#include "cardsim/bytes.h"
#include "cardsim/test_pki.h"
#include "debug_capture.h"
#include "mcl_harness.h"

using namespace mcl_test;

namespace {

struct KeysKernel {
    explicit KeysKernel(const char* date = "251214", const kernel_test::Edits& edits = {}) {
        if (edits.empty()) {
            h.useCard("mastercard_cda.json");
        } else {
            h.useCardEdited("mastercard_cda.json", edits);
        }
        h.start(h.makeAct(nullptr, {}, {{0x9A, hex(date)}}));
        const cardsim::EmvApplication& app = h.card->profile().applications.at(0);
        for (const auto& kv : app.data) put(kv.first, app.data.at(kv.first));
        put(0x82, app.aip);
        put(0x9A, hex(date));  // the transaction date the certificates are checked against
        h.mcl.lists[Mcl::STATIC_DATA] = app.staticData;
        revocations = h.installCardCaKey()->Find(tagName(0xBF38));
    }
    void put(std::uint32_t name, const Bytes& value) { h.database.SetTag(Tag::Create(tagName(name), value, true)); }
    void flip(std::uint32_t name, std::size_t at) { h.db(name)->value.at(at) ^= 0x01; }
    KernelHarness h;
    Tag* revocations = nullptr;
};

TEST(MclKeys, RetrievesIssuerAndIccKeysFromTheCardCertificates) {
    KeysKernel k;
    ASSERT_TRUE(k.h.mcl.retrieveKeys());
    const cardsim::EmvApplication& app = k.h.card->profile().applications.at(0);
    EXPECT_EQ(k.h.mcl.lists[Mcl::ICC_PK_MODULUS].size(), app.iccKey->modulus().size());
    EXPECT_EQ(k.h.mcl.lists[Mcl::ICC_PK_EXPONENT], k.h.dbValue(0x9F47));
    EXPECT_EQ(k.h.mcl.lists[Mcl::ISSUER_PK_EXPONENT], k.h.dbValue(0x9F32));
}

// Each failed check prints the kernel's own line for it.
TEST(MclKeys, FailedChecksPrintTheKernelsWording) {
    struct Case {
        const char* what;
        kernel_test::Edits edits;
        std::function<void(KeysKernel&)> change;
        const char* line;                  // written; nullptr: no line after the failed RSA step
        std::vector<const char*> notLines;  // not written
    } cases[] = {
        {"issuer certificate the CA key cannot open", {},
         [](KeysKernel& k) { k.put(0x90, Bytes(k.h.db(0x90)->value.size(), 0xFF)); }, "rsa pub failed", {}},
        {"issuer certificate of another length", {}, [](KeysKernel& k) { k.h.db(0x90)->value.pop_back(); },
         "ca/iss size mismatch ca = ", {}},
        {"ICC certificate of another length", {}, [](KeysKernel& k) { k.h.db(0x9F46)->value.pop_back(); },
         "iss = ", {}},
        // The step that opens the ICC certificate has no line of its own,
        // the issuer's steps passed silently, and no summary line of the
        // retrieval follows: the caller's line tells the failure.
        {"ICC certificate the issuer key cannot open", {},
         [](KeysKernel& k) { k.put(0x9F46, Bytes(k.h.db(0x9F46)->value.size(), 0xFF)); }, nullptr,
         {"iss = ", "rsa pub failed", "Invalid ICC cert format", "Get Keys failed"}},
        {"expired ICC certificate", {{"\"icc_expiry\": \"1249\"", "\"icc_expiry\": \"0124\""}}, nullptr,
         "ICC Certificate Expired", {}},
        {"expiry check off without DF51", {}, [](KeysKernel& k) { k.h.mcl.expiryCheckDisabled = 1; },
         "mc icc is expired 3", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeysKernel k("251214", c.edits);
        if (c.change) c.change(k);
        kernel_test::DebugCapture capture;
        EXPECT_FALSE(k.h.mcl.retrieveKeys());
        const std::string out = capture.text();
        if (c.line != nullptr) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        } else {
            const std::size_t last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
            const std::string lastLine = out.substr(last == std::string::npos ? 0 : last + 1);
            EXPECT_NE(lastLine.find("RSABUB = -"), std::string::npos) << out;
        }
        for (const char* notLine : c.notLines) EXPECT_EQ(out.find(notLine), std::string::npos) << out;
    }
}

// A retrieval writes its own steps' lines only, none of another kernel's
// retrieval: on success, with the expiry checks on or off.
TEST(MclKeys, RetrievalWritesNoOtherKernelsLines) {
    for (int disabled : {0, 1}) {
        SCOPED_TRACE(disabled);
        KeysKernel k;
        k.h.mcl.expiryCheckDisabled = disabled;
        Tag* bf50 = k.h.config->Add(Tag::Create(tagName(0xBF50), true));
        bf50->Add(Tag::Create(tagName(0xDF51), hex("251214"), true));
        kernel_test::DebugCapture capture;
        ASSERT_TRUE(k.h.mcl.retrieveKeys());
        const std::string out = capture.text();
        EXPECT_EQ(out.find("icc cert expiration check is disabled") != std::string::npos, disabled == 1) << out;
        for (const char* other : {"CA key index", "size = ", "mm = ", "icc cert expiration check allowed"}) {
            EXPECT_EQ(out.find(other), std::string::npos) << other << "\n" << out;
        }
    }
}

TEST(MclKeys, EveryTamperingOrMissingPieceFailsTheRetrieval) {
    struct Case {
        const char* what;
        std::function<void(KeysKernel&)> change;
    } cases[] = {
        {"issuer certificate", [](KeysKernel& k) { k.flip(0x90, 40); }},
        {"issuer exponent", [](KeysKernel& k) { k.put(0x9F32, hex("03")); }},
        {"ICC certificate", [](KeysKernel& k) { k.flip(0x9F46, 30); }},
        {"static data", [](KeysKernel& k) { k.h.mcl.lists[Mcl::STATIC_DATA].at(3) ^= 0x01; }},
        {"PAN", [](KeysKernel& k) { k.put(0x5A, hex("5413330089010012")); }},
        {"no PAN", [](KeysKernel& k) { k.h.database.Remove(k.h.db(0x5A)->info->index); }},
        {"unknown CA index", [](KeysKernel& k) { k.put(0x8F, hex("F2")); }},
        {"ICC certificate of another length", [](KeysKernel& k) { k.h.db(0x9F46)->value.pop_back(); }},
        {"tag list naming more than the AIP", [](KeysKernel& k) { k.put(0x9F4A, hex("825A")); }},
        {"revoked issuer certificate",
         [](KeysKernel& k) {
             Tag* entry = k.revocations->Add(Tag::Create(tagName(0xBF39), true));
             entry->Add(Tag::Create(tagName(0x9F3B), hex("F1"), true));
             entry->Add(Tag::Create(tagName(0x9F3A), hex("000001"), true));
         }},
        {"expiry check off without DF51", [](KeysKernel& k) { k.h.mcl.expiryCheckDisabled = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeysKernel k;
        c.change(k);
        EXPECT_FALSE(k.h.mcl.retrieveKeys());
        EXPECT_TRUE(k.h.mcl.lists[Mcl::ICC_PK_MODULUS].empty());
    }
}

TEST(MclKeys, CertificatesAreValidThroughTheirExpiryMonth) {
    // One kernel at a time: each clears the transaction pool when it goes.
    {
        KeysKernel sameMonth("491231");  // certificates expire 12/49, read as 2049
        EXPECT_TRUE(sameMonth.h.mcl.retrieveKeys());
    }
    {
        KeysKernel century("500101");  // 50 is 1950
        EXPECT_TRUE(century.h.mcl.retrieveKeys());
    }
    {
        KeysKernel monthBefore("491201", {{"\"icc_expiry\": \"1249\"", "\"icc_expiry\": \"1149\""}});
        EXPECT_FALSE(monthBefore.h.mcl.retrieveKeys());
    }
    // A certificate of 12/50 expired in 1950: refused on any later date.
    for (const char* field : {"issuer_expiry", "icc_expiry"}) {
        SCOPED_TRACE(field);
        const std::string from = std::string("\"") + field + "\": \"1249\"";
        const std::string to = std::string("\"") + field + "\": \"1250\"";
        KeysKernel fifty("251214", {{from, to}});
        EXPECT_FALSE(fifty.h.mcl.retrieveKeys());
    }
    KeysKernel overridden;
    overridden.h.mcl.expiryCheckDisabled = 1;
    Tag* bf50 = overridden.h.config->Add(Tag::Create(tagName(0xBF50), true));
    bf50->Add(Tag::Create(tagName(0xDF51), hex("251214"), true));
    EXPECT_TRUE(overridden.h.mcl.retrieveKeys());
    overridden.put(0x5F24, hex("251213"));  // earlier than DF51
    EXPECT_FALSE(overridden.h.mcl.retrieveKeys());
    bf50->Find(tagName(0xDF51))->value = hex("25121300");  // read by its first three bytes
    EXPECT_TRUE(overridden.h.mcl.retrieveKeys());
}

// With the expiry checks off the ICC certificate's date gives way to the
// vendor date; the issuer certificate's date still counts.
TEST(MclKeys, ExpiryChecksOffSpareOnlyTheIccCertificate) {
    const kernel_test::Edits iccExpired{{"\"icc_expiry\": \"1249\"", "\"icc_expiry\": \"1125\""}};
    const kernel_test::Edits issuerExpired{{"\"issuer_expiry\": \"1249\"", "\"issuer_expiry\": \"1125\""}};
    struct Case {
        const char* what;
        kernel_test::Edits edits;
        bool vendorDate;  // DF51 configured, not after 5F24
        bool retrieved;
    } cases[] = {
        {"expired ICC certificate, vendor date met", iccExpired, true, true},
        {"expired ICC certificate, no vendor date", iccExpired, false, false},
        {"expired issuer certificate, vendor date met", issuerExpired, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeysKernel k("251214", c.edits);
        k.h.mcl.expiryCheckDisabled = 1;
        if (c.vendorDate) {
            Tag* bf50 = k.h.config->Add(Tag::Create(tagName(0xBF50), true));
            bf50->Add(Tag::Create(tagName(0xDF51), hex("251214"), true));
        }
        EXPECT_EQ(k.h.mcl.retrieveKeys(), c.retrieved);
    }
}

TEST(MclKeys, VerifiesTheCardsDynamicSignatureOverTheTransactionData) {
    KeysKernel k;
    ASSERT_TRUE(k.h.mcl.retrieveKeys());
    // The card's own GET PROCESSING OPTIONS and GENERATE AC with CDA.
    const Bytes gpo = k.h.card->apdu(hex("80A80000048302064300"));
    ASSERT_EQ(hexOf(Bytes(gpo.end() - 2, gpo.end())), "9000");
    Bytes cdol(66, 0x00);
    const Bytes un = hex("11223344");
    std::copy(un.begin(), un.end(), cdol.begin() + 25);
    Bytes gac = hex("80AE5000");
    gac.push_back(std::uint8_t(cdol.size()));
    gac.insert(gac.end(), cdol.begin(), cdol.end());
    gac.push_back(0x00);
    const Bytes answer = k.h.card->apdu(gac);
    ASSERT_EQ(answer.at(0), 0x77);
    std::vector<cardsim::Tlv> outer, inner;
    ASSERT_TRUE(cardsim::readTlvs(answer.data(), answer.size() - 2, outer));
    const std::uint8_t* v = answer.data() + outer.at(0).valueBegin;
    ASSERT_TRUE(cardsim::readTlvs(v, outer.at(0).valueLength, inner));
    Bytes response;
    for (const cardsim::Tlv& t : inner) {
        const Bytes whole(v + t.headerBegin, v + t.valueBegin + t.valueLength);
        if (t.tag == 0x9F4B) {
            k.put(0x9F4B, Bytes(v + t.valueBegin, v + t.valueBegin + t.valueLength));
        } else {
            response.insert(response.end(), whole.begin(), whole.end());
        }
    }
    k.h.mcl.lists[Mcl::GAC_RESPONSE] = response;
    k.put(0xDF8111, hex("83020643"));
    k.put(0xDF8107, cdol);
    k.put(0x9F37, un);

    Bytes dynamic;
    ASSERT_TRUE(k.h.mcl.VerifySignedDynamicApplicationData(dynamic));
    EXPECT_EQ(dynamic.at(0), 8);  // ICC dynamic number length

    k.h.mcl.lists[Mcl::GAC_RESPONSE].back() ^= 0x01;
    EXPECT_FALSE(k.h.mcl.VerifySignedDynamicApplicationData(dynamic));
    k.h.mcl.lists[Mcl::GAC_RESPONSE].back() ^= 0x01;
    k.put(0x9F37, hex("11223345"));
    EXPECT_FALSE(k.h.mcl.VerifySignedDynamicApplicationData(dynamic));
    k.h.database.Remove(k.h.db(0x9F37)->info->index);
    EXPECT_FALSE(k.h.mcl.VerifySignedDynamicApplicationData(dynamic));
    k.put(0x9F37, un);
    k.h.db(0x9F4B)->value.pop_back();  // one byte short of the modulus
    EXPECT_FALSE(k.h.mcl.VerifySignedDynamicApplicationData(dynamic));
}

// An ICC key shorter than the signature's own frame (header, hash and
// trailer: 25 bytes) fails the check before any length is subtracted from
// it, and nothing past the recovered block is read or handed out.
TEST(MclKeys, AnIccKeyShorterThanTheSignatureFrameFailsWithoutReadingPastIt) {
    KeysKernel k;
    const std::size_t n = 24;
    // The key's public operation gives its input back (modulus FF..FF,
    // exponent 1), so the block below is what the check recovers. Its length
    // byte is the first hash byte: pick an unpredictable number that makes it
    // name more data than the block holds.
    Bytes un(4, 0x00), block;
    for (std::uint32_t i = 0;; ++i) {
        un = {std::uint8_t(i >> 24), std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)};
        Bytes hashed = {0x05, 0x01};
        hashed.insert(hashed.end(), un.begin(), un.end());
        block = {0x6A, 0x05, 0x01};
        const Bytes digest = cardsim::sha1(hashed);
        block.insert(block.end(), digest.begin(), digest.end());
        block.push_back(0xBC);
        if (block[3] > 0x40) break;
    }
    ASSERT_EQ(block.size(), n);
    k.h.mcl.lists[Mcl::ICC_PK_MODULUS] = Bytes(n, 0xFF);
    k.h.mcl.lists[Mcl::ICC_PK_EXPONENT] = Bytes{0x01};
    k.put(0x9F4B, block);
    k.put(0x9F37, un);
    Bytes dynamic;
    EXPECT_FALSE(k.h.mcl.VerifySignedDynamicApplicationData(dynamic));
    EXPECT_TRUE(dynamic.empty());
}

// A signature made without any unpredictable number verifies only by a
// hash over nothing more than its own bytes: without 9F37 the check refuses
// it, whatever such a card signed.
TEST(MclKeys, SignatureStepRefusesAMissingUnpredictableNumber) {
    for (bool withUn : {true, false}) {
        SCOPED_TRACE(withUn ? "9F37 present" : "9F37 missing");
        KeysKernel k;
        const Bytes un = withUn ? hex("11223344") : Bytes();
        // ICC dynamic data: number length 8, the number, CID, cryptogram and
        // the hash code of the transaction data: no PDOL, CDOL1 or answer
        // data, so the hash of nothing.
        Bytes dynamic = {0x08};
        dynamic.insert(dynamic.end(), 8, 0x5A);
        dynamic.push_back(0x40);
        dynamic.insert(dynamic.end(), 8, 0xAC);
        const Bytes code = cardsim::sha1(Bytes());
        dynamic.insert(dynamic.end(), code.begin(), code.end());
        const std::size_t n = 64;
        Bytes hashed = {0x05, 0x01, std::uint8_t(dynamic.size())};
        hashed.insert(hashed.end(), dynamic.begin(), dynamic.end());
        hashed.resize(n - 22, 0xBB);
        Bytes block = {0x6A};
        block.insert(block.end(), hashed.begin(), hashed.end());
        hashed.insert(hashed.end(), un.begin(), un.end());
        const Bytes digest = cardsim::sha1(hashed);
        block.insert(block.end(), digest.begin(), digest.end());
        block.push_back(0xBC);
        ASSERT_EQ(block.size(), n);
        // A key whose public operation gives its input back.
        k.h.mcl.lists[Mcl::ICC_PK_MODULUS] = Bytes(n, 0xFF);
        k.h.mcl.lists[Mcl::ICC_PK_EXPONENT] = Bytes{0x01};
        k.h.mcl.lists[Mcl::GAC_RESPONSE].clear();
        k.put(0x9F4B, block);
        if (withUn) {
            k.put(0x9F37, un);
        } else if (k.h.db(0x9F37) != nullptr) {
            k.h.database.Remove(k.h.db(0x9F37)->info->index);
        }
        for (std::uint32_t absent : {0xDF8111u, 0xDF8107u}) {
            if (k.h.db(absent) != nullptr) k.h.database.Remove(k.h.db(absent)->info->index);
        }
        Bytes out;
        EXPECT_EQ(k.h.mcl.VerifySignedDynamicApplicationData(out), withUn);
        if (withUn) EXPECT_EQ(out, dynamic);
    }
}

}  // namespace
