// Offline data authentication: every finding of key recovery and of the
// combined signature check in the ODA results 9F70, and what it does to the
// outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "cardsim/test_pki.h"
#include "debug_capture.h"
#include "mir_harness.h"

namespace {

using namespace mir_test;

std::string keyFile(const char* name) {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    return std::string(root != nullptr ? root : ".") + "/share/cardsim/keys/" + name;
}

// The card's certificates issued again with these expiry dates (MMYY).
Tweak certificates(const char* issuerExpiry, const char* iccExpiry) {
    return [=](cardsim::EmvProfile& p) {
        auto& a = app(p);
        const auto ca = cardsim::RsaKey::fromPemFile(keyFile("ca_f1.pem"));
        const auto issuer = cardsim::RsaKey::fromPemFile(keyFile("issuer.pem"));
        const auto issuerCertificate =
            cardsim::makeIssuerCertificate(ca, issuer, a.data.at(0x5A), {hex(issuerExpiry), hex("000011")});
        a.data[0x90] = issuerCertificate.signedBlock;
        a.data[0x92] = issuerCertificate.remainder;
        const auto iccCertificate = cardsim::makeIccCertificate(issuer, *a.iccKey, a.data.at(0x5A),
                                                                {hex(iccExpiry), hex("000012")}, a.staticData);
        a.data[0x9F46] = iccCertificate.signedBlock;
        a.data[0x9F48] = iccCertificate.remainder;
        cardData({})(p);
    };
}

// An ICC certificate expiring as given whose key length byte names one
// byte more than the certificate and its remainder hold.
Tweak iccKeyLongerThanItsCertificate(const char* iccExpiry) {
    return [=](cardsim::EmvProfile& p) {
        auto& a = app(p);
        const auto issuer = cardsim::RsaKey::fromPemFile(keyFile("issuer.pem"));
        const cardsim::RsaKey& icc = *a.iccKey;
        const Bytes& key = icc.modulus();
        Bytes block = {0x6A, 0x04};
        Bytes pan = a.data.at(0x5A);
        pan.resize(10, 0xFF);
        cardsim::append(block, pan);
        cardsim::append(block, hex(iccExpiry));
        cardsim::append(block, hex("000012"));
        cardsim::append(block, hex("0101"));  // SHA-1, RSA
        block.push_back(std::uint8_t(key.size() + 1));
        block.push_back(std::uint8_t(icc.exponent().size()));
        const std::size_t room = issuer.modulus().size() - block.size() - 21;
        if (key.size() <= room) throw std::runtime_error("the test needs an ICC key with a remainder");
        const Bytes remainder(key.begin() + std::ptrdiff_t(room), key.end());
        block.insert(block.end(), key.begin(), key.begin() + std::ptrdiff_t(room));
        Bytes hashed(block.begin() + 1, block.end());
        cardsim::append(hashed, remainder);
        cardsim::append(hashed, icc.exponent());
        cardsim::append(hashed, a.staticData);
        cardsim::append(block, cardsim::sha1(hashed));
        block.push_back(0xBC);
        a.data[0x9F46] = issuer.privateOp(block);
        a.data[0x9F48] = remainder;
        cardData({})(p);
    };
}

// How the GENERATE AC answer of a case is signed: as the card signs it;
// signing a TC while it says ARQC; or its ICC dynamic data ending before
// the transaction data hash code.
enum class Signed { Card, AnotherType, NoHashCode };

// The card with one of its record objects changed (its records built again).
Tweak changed(std::uint32_t name, std::function<void(Bytes&)> change) {
    return [=](cardsim::EmvProfile& p) {
        change(app(p).data.at(name));
        cardData({})(p);
    };
}
void dropLastByte(Bytes& b) { b.pop_back(); }
void flipLastBit(Bytes& b) { b.back() ^= 0x01; }
// Above any modulus: the public key operation refuses it.
void allOnes(Bytes& b) { std::fill(b.begin(), b.end(), 0xFF); }

// The ICC certificate signed again with one byte of its block changed and
// its hash made anew, so that only the changed byte can fail it.
Tweak iccCertificateByte(std::size_t at, std::uint8_t value) {
    return [at, value](cardsim::EmvProfile& p) {
        auto& a = app(p);
        const auto issuer = cardsim::RsaKey::fromPemFile(keyFile("issuer.pem"));
        Bytes block = issuer.publicOp(a.data.at(0x9F46));
        block.at(at) = value;
        Bytes hashed(block.begin() + 1, block.end() - 21);
        const auto remainder = a.data.find(0x9F48);
        if (remainder != a.data.end()) cardsim::append(hashed, remainder->second);
        cardsim::append(hashed, a.data.at(0x9F47));
        cardsim::append(hashed, a.staticData);
        const Bytes hash = cardsim::sha1(hashed);
        std::copy(hash.begin(), hash.end(), block.end() - 21);
        a.data[0x9F46] = issuer.privateOp(block);
        cardData({})(p);
    };
}

// A GENERATE AC answer saying ARQC, signed over the transaction data the
// kernel sent as `how` says.
std::function<CardAnswer(const Bytes&)> signedAnswer(KernelHarness& h, Signed how) {
    return [&h, how](const Bytes& c) {
        CardAnswer a;
        if (c[1] != 0xAE) return a;
        const Bytes cdolData(c.begin() + 5, c.begin() + 5 + c[4]);
        const Bytes unpredictable(cdolData.begin() + 25, cdolData.begin() + 29);
        Bytes objects = cardsim::makeTlv(0x9F27, {0x80});
        cardsim::append(objects, cardsim::makeTlv(0x9F36, hex("0002")));
        const Bytes iad = cardsim::makeTlv(0x9F10, hex("010203"));
        Bytes hashed = h.mir.m_pdol_related_data;
        cardsim::append(hashed, cdolData);
        cardsim::append(hashed, objects);
        cardsim::append(hashed, iad);
        Bytes dynamic = hex(std::string("08" "0102030405060708") + (how == Signed::AnotherType ? "40" : "80") +
                            "1122334455667788");
        if (how != Signed::NoHashCode) cardsim::append(dynamic, cardsim::sha1(hashed));
        cardsim::append(objects, cardsim::makeTlv(0x9F4B, cardsim::makeSignedDynamicData(
                                                              *h.card->profile().applications.at(0).iccKey, dynamic,
                                                              unpredictable)));
        cardsim::append(objects, iad);
        a.rapdu = cardsim::makeTlv(0x77, objects);
        cardsim::append(a.rapdu, hex("9000"));
        return a;
    };
}

TEST(MirCda, EachFindingIsRecordedInTheOdaResults) {
    const Objects strict = with(shippedKernelConfig(), {{0xDF8161, hex("00")}});
    const Objects lenient = shippedKernelConfig();
    const Tweak oneByteNumber = [](cardsim::EmvProfile& p) { app(p).dynamicNumberLength = 1; };
    // The card's serial DF73 in its second record, which is not signed.
    const Tweak cardSerial = [](cardsim::EmvProfile& p) {
        Bytes& record = app(p).records.at(1).encoded;
        const std::size_t header = record.at(1) == 0x81 ? 3 : (record.at(1) == 0x82 ? 4 : 2);
        Bytes body(record.begin() + std::ptrdiff_t(header), record.end());
        cardsim::append(body, hex("DF7303000099"));
        record = cardsim::makeTlv(0x70, body);
    };
    const Tweak cardSerialNoCda = [cardSerial](cardsim::EmvProfile& p) {
        cardSerial(p);
        app(p).aip = hex("1880");
    };
    struct Case {
        const char* what;
        const char* profile;
        Objects config;
        Tweak card;
        int caKey;  // 0 none, 1 the card's, 2 the card's with its issuer certificate revoked, 3 with its serial DF73 revoked, 4 with the protocol 2 issuer certificate revoked
        Signed answer;
        int status;
        const char* odaResults;
        bool cdaFailed;  // TVR byte 1 bit 04
        std::vector<std::string> labels = {};  // lines in this order; "msz" and "msz2" stand for the key lengths' lines
        std::vector<std::string> absent = {};  // no line starts so
        std::vector<std::string> shown = {};   // some line starts so
        bool iccDataMissing = false;           // TVR byte 1 bit 20
    } cases[] = {
        {"all verified", "mir_p1.json", strict, Tweak(), 1, Signed::Card, 1, "0000", false,
         {"Retrieve Keys. CA key index F1", "Serial Number", "msz", "S13.12b-3", "msz2"},
         {"S13.12b-1", "iss expired", "ignored"}},
        {"issuer certificate expired last month", "mir_p1.json", strict, certificates("1125", "1249"), 1, Signed::Card, 2,
         "4400", true, {"iss expired"}, {"ignored", "msz"}},
        {"issuer certificate expired, a lenient terminal", "mir_p1.json", lenient, certificates("1125", "1249"), 1,
         Signed::Card, 1, "0400", false, {"ignored", "Serial Number", "msz", "S13.12b-1", "S13.12b-3", "msz2"},
         {"iss expired", "S13.12b-2"}},
        {"issuer certificate revoked", "mir_p1.json", strict, Tweak(), 2, Signed::Card, 2, "1000", true},
        {"issuer certificate expired and revoked, a lenient terminal: the expiry stays noted", "mir_p1.json", lenient,
         certificates("1125", "1249"), 2, Signed::Card, 2, "1400", true},
        {"card serial revoked: the finding outlives the signature check", "mir_p1.json", strict, cardSerial, 3, Signed::Card,
         1, "1000", false},
        {"card serial revoked, no CDA: the finding still reaches the record", "mir_p1.json", strict, cardSerialNoCda,
         3, Signed::Card, 3, "1000", false},
        {"CA key not known", "mir_p1.json", strict, Tweak(), 0, Signed::Card, 2, "4100", true},
        // The hash input, its remainder and the static data, is built before the tag list is looked at.
        {"static data tag list naming more than the AIP", "mir_p1.json", strict, cardData({{0x9F4A, "829F0D"}}), 1,
         Signed::Card, 2, "4000", true, {}, {}, {"Remainder:", "SDA: "}},
        // The certificates' size lines stand at their length checks only, the
        // ICC format line at its format byte only.
        {"issuer certificate a byte short", "mir_p1.json", strict, changed(0x90, dropLastByte), 1, Signed::Card, 2,
         "4200", true, {"ca/iss short"}},
        {"issuer certificate a bit changed", "mir_p1.json", strict, changed(0x90, flipLastBit), 1, Signed::Card, 2,
         "4200", true, {}, {"ca/iss size mismatch"}},
        {"issuer certificate the CA key refuses: no finding of its own", "mir_p1.json", strict,
         changed(0x90, allOnes), 1, Signed::Card, 2, "0000", true, {}, {"ca/iss size mismatch"}},
        {"ICC certificate a byte short", "mir_p1.json", strict, changed(0x9F46, dropLastByte), 1, Signed::Card, 2,
         "6000", true, {"iss/icc short"}, {"Invalid ICC cert format"}},
        {"ICC certificate a bit changed", "mir_p1.json", strict, changed(0x9F46, flipLastBit), 1, Signed::Card, 2,
         "6000", true, {}, {"iss = ", "Invalid ICC cert format"}},
        {"ICC certificate the issuer key refuses", "mir_p1.json", strict, changed(0x9F46, allOnes), 1, Signed::Card,
         2, "6000", true, {}, {"iss = ", "Invalid ICC cert format"}},
        {"ICC certificate of format 05", "mir_p1.json", strict, iccCertificateByte(1, 0x05), 1, Signed::Card, 2,
         "6000", true, {"Invalid ICC cert format"}, {"iss = "}},
        // Format 14 only where the terminal cannot go online (DF71 byte 1 bit 02).
        {"ICC certificate of format 14", "mir_p1.json", strict, iccCertificateByte(1, 0x14), 1, Signed::Card, 2,
         "6000", true, {"Invalid ICC cert format"}, {"iss = "}},
        {"ICC certificate of format 14 on an offline-only terminal", "mir_p1.json",
         with(strict, {{0xDF55, hex("2200")}}), iccCertificateByte(1, 0x14), 1, Signed::Card, 1, "0000", false, {},
         {"Invalid ICC cert format"}},
        {"ICC certificate of hash algorithm 02", "mir_p1.json", strict, iccCertificateByte(17, 0x02), 1,
         Signed::Card, 2, "6000", true, {}, {"iss = ", "Invalid ICC cert format"}},
        {"static data changed after the ICC certificate was signed", "mir_p1.json", strict,
         cardData({{0x5F25, "240102"}}), 1, Signed::Card, 2, "6000", true, {"Hash verification failed Retrieve Keys MIR"},
         {}, {}, true},
        {"ICC key remainder missing", "mir_p1.json", strict, withoutCardData({0x9F48}), 1, Signed::Card, 2, "4080", true,
         {}, {}, {}, true},
        {"ICC certificate expired", "mir_p1.json", lenient, certificates("1249", "1125"), 1, Signed::Card, 2, "4040", true},
        {"ICC key longer than its certificate holds", "mir_p1.json", lenient, iccKeyLongerThanItsCertificate("1249"),
         1, Signed::Card, 2, "6000", true, {"S13.12b-1", "S13.12b-3"}},
        {"ICC certificate expired and its key longer than it holds: the expiry is found first", "mir_p1.json",
         lenient, iccKeyLongerThanItsCertificate("1125"), 1, Signed::Card, 2, "4040", true},
        {"ICC expiry the lenient terminal names instead", "mir_p1.json",
         with(lenient, {{0xDF8162, hex("251101")}}), Tweak(), 1, Signed::Card, 2, "4040", true,
         {"S13.12b-1", "S13.12b-2", "icc expired 2"}, {"S13.12b-3", "msz2"}},
        // DF8162 is year, month, day: a later date read the other way round would be long past.
        {"ICC expiry the lenient terminal names, later than today", "mir_p1.json",
         with(lenient, {{0xDF8162, hex("260301")}}), certificates("1249", "1125"), 1, Signed::Card, 1, "0000", false,
         {"S13.12b-1", "S13.12b-2", "msz2"}, {"S13.12b-3", "icc expired 2"}},
        {"signed cryptogram type differs from the answer's", "mir_p1.json", strict, Tweak(), 1, Signed::AnotherType, 2, "4000",
         true},
        // Protocol 2 adds the failed authentication to any failed key recovery, a revoked key's too.
        {"issuer certificate revoked, protocol 2", "mir_p2.json", lenient, Tweak(), 4, Signed::Card, 2, "5000",
         false},
        {"dynamic number of one byte, protocol 1", "mir_p1.json", strict, oneByteNumber, 1, Signed::Card, 1, "0000", false},
        // The transaction data hash codes are shown before the dynamic data's lengths are checked.
        {"dynamic number of one byte, protocol 2", "mir_p2.json", lenient, oneByteNumber, 1, Signed::Card, 2, "4000",
         false, {}, {}, {"TDHC", "hash2"}},
        {"signed dynamic data ending before their hash code", "mir_p1.json", strict, Tweak(), 1, Signed::NoHashCode,
         2, "4000", true, {}, {"CID1"}, {"TDHC", "hash2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.useCard(c.profile, c.card);
        if (c.caKey != 0) {
            Tag* provider = h.installCardCaKey();
            if (c.caKey >= 2) {
                Tag* entry = provider->Find(tagName(0xBF38))->Add(Tag::Create(tagName(0xBF39), false));
                entry->Add(Tag::Create(tagName(0x9F3B), hex("F1"), false));
                entry->Add(Tag::Create(tagName(0x9F3A), hex(c.caKey == 2 ? "000011" : c.caKey == 4 ? "000021" : "000099"), false));
            }
        }
        if (c.answer != Signed::Card) h.answer = signedAnswer(h, c.answer);
        std::string out;
        {
            kernel_test::DebugCapture capture;
            h.start(h.makeAct(Tag::Clone(h.fciOfSelectedCard()), c.config, purchase()));
            h.run();
            out = capture.text();
        }
        // The key lengths' lines at their steps: the bytes that hold each key
        // (its header, the key digits and the remainder) and the exponent's.
        const cardsim::EmvApplication& a = h.card->profile().applications.at(0);
        const auto issuer = cardsim::RsaKey::fromPemFile(keyFile("issuer.pem"));
        const auto ca = cardsim::RsaKey::fromPemFile(keyFile("ca_f1.pem"));
        auto named = [&](std::string line) {
            // A certificate one byte shorter than the key that opens it.
            if (line == "ca/iss short")
                return "ca/iss size mismatch ca = " + std::to_string(ca.modulus().size()) +
                       ", iss = " + std::to_string(ca.modulus().size() - 1);
            if (line == "iss/icc short")
                return "iss = " + std::to_string(issuer.modulus().size()) +
                       ", icc = " + std::to_string(issuer.modulus().size() - 1);
            if (line == "msz")
                return "msz = " + std::to_string(issuer.modulus().size() + 14) + " esz = " +
                       std::to_string(issuer.exponent().size());
            if (line == "msz2")
                return "msz2 = " + std::to_string(a.iccKey->modulus().size() + 20) + " esz2 = " +
                       std::to_string(a.iccKey->exponent().size());
            return line;
        };
        std::vector<std::string> labels;
        for (const std::string& l : c.labels) labels.push_back(named(l));
        const std::vector<std::string> lines = kernel_test::writtenLines(out);
        EXPECT_EQ(kernel_test::labelsInOrder(lines, labels), "");
        auto startingWith = [&lines](const std::string& start) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.compare(0, start.size(), start) == 0; });
        };
        for (const std::string& l : c.absent) EXPECT_EQ(startingWith(named(l)), 0) << named(l);
        for (const std::string& l : c.shown) EXPECT_GT(startingWith(l), 0) << l;
        // Other kernels' lines of the same steps are none of this one's.
        for (const char* other : {"mm = ", "Issuer Cert Expired", "key recovery failed", "Get Keys failed"}) {
            EXPECT_EQ(startingWith(other), 0) << other;
        }
        EXPECT_EQ(status(h), c.status) << hexOf(h.outValue(0xDF8129));
        EXPECT_EQ(inRecord(h, 0x9F70), hex(c.odaResults));
        if (std::string(c.profile) == "mir_p1.json") {
            EXPECT_EQ((inRecord(h, 0x95).at(0) & 0x04) != 0, c.cdaFailed);
            EXPECT_EQ((inRecord(h, 0x95).at(0) & 0x20) != 0, c.iccDataMissing);
        }
        if (c.answer == Signed::AnotherType) {
            EXPECT_EQ(inRecord(h, 0x9F27), hex("40")) << "the signed type stands";
        }
        if (c.status == 1) {
            EXPECT_EQ(inRecord(h, 0x9F4C).size(), std::string(c.what).find("one byte") != std::string::npos ? 1u : 8u);
        }
    }
}

// An object the kernel does not know, in the answer that carries the
// signature: passed over, not kept, but signed with the rest of the answer
// and so part of the data the kernel hashes.
TEST(MirCda, UnknownObjectsOfTheSignedAnswerAreSignedButNotKept) {
    const Bytes unknown = hex("DF5A01AA");
    // The COMPLETE TRANSACTION answer of a card that gives its cryptogram
    // there: the cryptogram and the unknown object, signed over the
    // PERFORM TRANSACTION data.
    auto completeWithUnknown = [&unknown](KernelHarness& h) {
        return [&h, &unknown](const Bytes& c) {
            CardAnswer a;
            if (c[1] != 0xAA) return a;
            const Bytes cryptogram = hex("1122334455667788");
            Bytes objects = cardsim::makeTlv(0x9F26, cryptogram);
            cardsim::append(objects, unknown);
            Bytes hashed = h.mir.m_cdol1_related_data;
            cardsim::append(hashed, objects);
            Bytes dynamic = hex("08" "0102030405060708" "40");
            cardsim::append(dynamic, cryptogram);
            cardsim::append(dynamic, cardsim::sha1(hashed));
            const Bytes sdad = cardsim::makeSignedDynamicData(*h.card->profile().applications.at(0).iccKey, dynamic,
                                                              h.dbValue(0x9F37));
            cardsim::append(objects, cardsim::makeTlv(0x9F4B, sdad));
            a.rapdu = cardsim::makeTlv(0x77, objects);
            cardsim::append(a.rapdu, hex("9000"));
            return a;
        };
    };
    struct Case {
        const char* what;
        const char* profile;
        Tweak card;
        bool completeTransaction;  // the answer to COMPLETE TRANSACTION carries the object
    } cases[] = {
        {"GENERATE AC", "mir_p1.json", [&unknown](cardsim::EmvProfile& p) { app(p).generateAcExtra = unknown; }, false},
        {"PERFORM TRANSACTION", "mir_p2.json",
         [](cardsim::EmvProfile& p) {
             app(p).data[0xDF5A] = hex("AA");
             app(p).performTransaction.tags.push_back(0xDF5A);
         },
         false},
        {"COMPLETE TRANSACTION", "mir_p2.json",
         [](cardsim::EmvProfile& p) { app(p).performTransaction.cryptogramLater = true; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.useCard(c.profile, c.card);
        if (c.completeTransaction) h.answer = completeWithUnknown(h);
        pay(h);
        EXPECT_EQ(status(h), 1) << hexOf(h.outValue(0xDF8129));
        EXPECT_EQ(inRecord(h, 0x9F70), hex("0000")) << "the signature holds";
        EXPECT_EQ(h.db(0xDF5A), nullptr) << "not kept";
        EXPECT_NE(hexOf(h.mir.lists[Mir::CDA_RESPONSE_DATA]).find(hexOf(unknown)), std::string::npos);
    }
}

}  // namespace
