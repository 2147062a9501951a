// Offline data authentication: the method chosen when reading ends (CDA in
// payments, DDA only in the offline authentication transaction, else SDA),
// INTERNAL AUTHENTICATE for DDA, and the check of the signed data at the
// end of the transaction, which turns a failed SDA or CDA into an AAC.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "kernel_common/certificates.h"
#include "kernel_common/signed_data.h"
#include "kernel_common/track2.h"
#include "kernel_core/apdu.h"
#include "kernel_gemalto/gemalto.h"

#include "gmt_internal.h"

using namespace gmt_detail;

// Whether the kernel knows which application it authenticates: the card
// gives no 4F in its FCI or records, so the selected combination's AID
// stands for it.
static bool applicationKnown(TagBase* db, Tag** combination) {
    if (db->IsPresentTag(name::k4F)) return true;
    return combination != nullptr && *combination != nullptr && (*combination)->IsPresent(name::k4F);
}

void Gemalto::gmt_offlineCamSelection() {
    LX2_DEBUG("K9.3\n");
    const bool oatType = bitSet(database, 0xDF8110, 0, 0x10) &&
                         byteAt(database, 0x9C, 0, 0xFF) == byteAt(database, 0xDF810B, 0, 0x00);
    const std::uint8_t aip = byteAt(database, 0x82, 0);
    const std::uint8_t options = byteAt(database, 0xDF8102, 4);
    Tag* tvr = find(database, 0x95);
    auto clearNotPerformed = [tvr]() {
        if (tvr != nullptr && !tvr->value.empty()) tvr->value[0] &= 0x7F;
    };
    const std::uint8_t caIndex = byteAt(database, 0x8F, 0);
    // Every way out but INTERNAL AUTHENTICATE goes on from here.
    auto goOn = [this]() {
        LX2_DEBUG("K9.3-18-1\n");
        continueAfterOdaSelection();
    };
    if ((aip & 0x01) && (options & 0x01) && !oatType) {
        LX2_DEBUG("K9.3-1\n");
        clearNotPerformed();
        const bool data = allPresent(database, {0x8F, 0x90, 0x9F32, 0x9F46, 0x9F47});
        if (data) LX2_DEBUG("K9.3-2\n");
        if (data && findCAKey(caIndex) != nullptr) {
            LX2_DEBUG("K9.3-4\n");
            m_odaMethod = 2;
        } else {
            LX2_DEBUG("K9.3-3\n");
            setBits(database, 0x95, TVR1, 0x04);
        }
        return goOn();
    }
    LX2_DEBUG("K9.3-19\n");
    if ((aip & 0x20) && (options & 0x20) && oatType && bitSet(database, 0xDF8102, 3, 0x40)) {
        LX2_DEBUG("K9.3-5\n");
        clearNotPerformed();
        const bool data = allPresent(database, {0x8F, 0x90, 0x9F32, 0x9F46, 0x9F47});
        if (data) LX2_DEBUG("K9.3-6\n");
        if (!data || !applicationKnown(database, selectedCombination) || findCAKey(caIndex) == nullptr) {
            LX2_DEBUG("K9.3-7\n");
            setBits(database, 0x95, TVR1, 0x08);
            return goOn();
        }
        LX2_DEBUG("K9.3-8\n");
        m_odaMethod = 3;
        Tag* ddol = find(database, 0x9F49);
        if (ddol != nullptr) {
            LX2_DEBUG("K9.3-9\n");
        } else {
            LX2_DEBUG("K9.3-11\n");
            ddol = find(database, 0xDF810F);
        }
        if (ddol == nullptr) {
            LX2_DEBUG("K9.3-10\n");
            setBits(database, 0x95, TVR1, 0x08);
            return goOn();
        }
        if (!Tag::TagIsInDOL(ddol->value, name::k9F37)) {
            LX2_DEBUG("K9.3-12\n");
            setBits(database, 0x95, TVR1, 0x08);
            return goOn();
        }
        LX2_DEBUG("K9.3-13\n");
        m_ddolData = makeDOLData(Tag::ParseDOL(ddol->value), false);
        return sendCommand(WAIT_INTERNAL_AUTHENTICATE, Apdu::MakeInternalAuthenticate(m_ddolData));
    }
    LX2_DEBUG("K9.3-20\n");
    if ((aip & 0x40) && (options & 0x40)) {
        LX2_DEBUG("K9.3-21\n");
        setBits(database, 0x95, TVR1, 0x02);
        clearNotPerformed();
        const bool data = allPresent(database, {0x8F, 0x90, 0x9F32, 0x93});
        if (data) LX2_DEBUG("K9.3-22\n");
        if (data && applicationKnown(database, selectedCombination) && findCAKey(caIndex) != nullptr) {
            LX2_DEBUG("K9.3-23\n");
            m_odaMethod = 1;
        } else {
            LX2_DEBUG("K9.3-24\n");
            setBits(database, 0x95, TVR1, 0x40);
        }
    }
    goOn();
}

void Gemalto::continueAfterOdaSelection() {
    if (offlineAuthenticationTransaction()) return gmt_cardBalanceRetrieval();
    gmt_processingRestrictions();
}

void Gemalto::state_gmt_internal_authenticate(Tag* signal) {
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    if (signal->TagOf(tagname::L1RSP)) {
        LX2_DEBUG("K9.3-14\n");
        setBits(database, 0x95, TVR1, 0x08);
    } else if (signal->TagOf(tagname::RA)) {
        LX2_DEBUG("K9.3-15\n");
        const Bytes& r = signal->value;
        bool ok = Apdu::GetSW12(r) == 0x9000 && r.size() > 2 && r[0] == 0x77;
        if (ok) {
            LX2_DEBUG("K9.3-16\n");
            std::list<Tag*> accepted, all;
            const int parsed = gmt_parseCardResponse(r, accepted, all, name::k77);
            LX2_DEBUG("K9.3-16. parsing result = %d\n", parsed);
            if (parsed == 1) database->storeTags(accepted);
            ok = parsed == 1 && notEmpty(database, 0x9F4B);
        }
        if (!ok) {
            LX2_DEBUG("K9.3-17\n");
            setBits(database, 0x95, TVR1, 0x08);
        }
    }
    LX2_DEBUG("K9.3-18-2\n");
    continueAfterOdaSelection();
}

void Gemalto::gmt_offlineCamChecking() {
    LX2_DEBUG("9.2.17\n");
    const bool oatType = bitSet(database, 0xDF8110, 0, 0x10) &&
                         byteAt(database, 0x9C, 0, 0xFF) == byteAt(database, 0xDF810B, 0, 0x00);
    switch (m_odaMethod) {
    case 1:
        LX2_DEBUG("K17.3-1\n");
        if ((byteAt(database, 0x9F27, 0) & 0xC0) == 0x40 || bitSet(database, 0xC7, 1, 0x04) ||
            offlineAuthenticationTransaction()) {
            LX2_DEBUG("K17.3-2\n");
            if (!gmt_sda()) {
                LX2_DEBUG("K17.3-3\n");
                if (!oatType) put(database, 0x9F27, Bytes{0x00});
                setBits(database, 0x95, TVR1, 0x40);
            }
        } else {
            LX2_DEBUG("K17.3-4\n");
        }
        break;
    case 2:
        LX2_DEBUG("K17.3-5\n");
        LX2_DEBUG("K17.3-6\n");
        if (!gmt_cda()) {
            LX2_DEBUG("K17.3-7\n");
            put(database, 0x9F27, Bytes{0x00});
            setBits(database, 0x95, TVR1, 0x04);
        } else {
            LX2_DEBUG("K17.3-8\n");
        }
        break;
    case 3:
        LX2_DEBUG("K17.3-9\n");
        if (!gmt_dda()) {
            LX2_DEBUG("K17.3-10\n");
            setBits(database, 0x95, TVR1, 0x08);
        }
        break;
    default:
        break;
    }
    gmt_kernelDeactvation();
}

namespace {

// The PAN the certificates name: 5A, else the PAN part of 57, however long:
// one the certificates cannot hold fails their PAN checks.
std::optional<Bytes> cardPan(TagBase* db) {
    if (Tag* pan = find(db, 0x5A)) return pan->value;
    if (Tag* track2 = find(db, 0x57)) return panPartOfTrack2(track2->value);
    return std::nullopt;
}

// DOL related data in hexadecimal, each object's bytes masked as a dump of
// that object is (the PAN and track 2 show only their first and last
// digits). Bytes the DOL does not account for are hidden.
std::string maskedDolData(const Bytes& dol, const Bytes& data) {
    std::string out;
    std::size_t at = 0;
    for (Tag* entry : Tag::ParseDOL(dol)) {
        const std::size_t n = std::min(entry->value.size(), data.size() - at);
        out += lx2_mask_value(entry->GetName(), Bytes(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n)));
        at += n;
    }
    if (at < data.size()) out += std::string(2 * (data.size() - at), '*');
    return out;
}

// A remainder the key needs and the card did not give counts as missing ICC data.
void noteFailure(TagBase* db, const KeyResult& r) {
    if (r.failure == KeyFailure::RemainderMissing) setBits(db, 0x95, TVR1, 0x20);
}

}  // namespace

// The kernel's rules for both certificates: without a PAN the checks
// against it are skipped unless the method needs one.
static RecoveryRules recoveryRules(Gemalto& k, bool panRequired) {
    RecoveryRules rules = rulesOf(k, false);
    rules.panRequired = panRequired;
    RecoveryLabels& labels = rules.labels;
    // The issuer certificate's length is reported, not how it opened.
    labels.issuerRsa = labels.issuerHeader = nullptr;
    // The ICC certificate's header and format bytes are reported, not its length.
    labels.length = labels.rsa = nullptr;
    labels.header = "Invalid ICC cert format";
    labels.remainder = "Remainder:";
    labels.hashInputBeforeTagList = true;
    labels.hash = "Hash verification failed Retrieve Keys Contact";
    // Neither the dates compared nor a refused expiry has a line of its own.
    labels.expiryDates = labels.issuerExpiryRefused = nullptr;
    // Said once, where the issuer certificate comes to the PAN.
    if (find(k.database, 0x5A) == nullptr && find(k.database, 0x57) != nullptr) labels.panStep = "get pan from t2";
    return rules;
}

// The issuer key from 90 under the CA key of 8F; false with the reason
// noted. The PAN is checked whenever the card gives one.
static bool issuerKeyOf(Gemalto& k, TagBase* db, const RecoveryRules& rules, PublicKey& issuer) {
    if (find(db, 0x84) == nullptr) {
        LX2_DEBUG("AID is not found\n");
        return false;
    }
    PublicKey ca;
    // The lookup writes why a key is missing or unusable.
    KeyResult r = caKeyOf(k, byteAt(db, 0x8F, 0), ca);
    if (!r.ok()) return false;
    IssuerCertificateData card = issuerCertificateDataOf(db);
    card.pan = cardPan(db);
    Recovered recovered;
    r = recoverIssuerKey(ca, card, rules, recovered);
    if (!r.ok()) {
        noteFailure(db, r);
        return false;
    }
    issuer = recovered.key;
    return true;
}

int Gemalto::gmt_retrieveKeys(bool panRequired) {
    const RecoveryRules rules = recoveryRules(*this, panRequired);
    CardKeys keys;
    if (!issuerKeyOf(*this, database, rules, keys.issuer)) return 0;
    IccCertificateData card = iccCertificateDataOf(database, lists[ODA_DATA]);
    card.pan = cardPan(database);
    Recovered recovered;
    const KeyResult r = recoverIccKey(keys.issuer, card, rules, recovered);
    if (!r.ok()) {
        noteFailure(database, r);
        return 0;
    }
    keys.icc = recovered.key;
    keepCardKeys(*this, keys);
    return 1;
}

int Gemalto::gmt_sda() {
    LX2_DEBUG("SDA. CA key index %02X\n", byteAt(database, 0x8F, 0));
    PublicKey issuer;
    if (!issuerKeyOf(*this, database, recoveryRules(*this, true), issuer)) return 0;
    Bytes dac;
    SignedDataLabels labels;
    labels.ssadDecrypted = nullptr;
    const KeyResult r = verifySignedStaticData(issuer, valueOf(database, 0x93), lists[ODA_DATA],
                                               valueOf(database, 0x9F4A), dac, labels);
    if (!r.ok()) return 0;
    LX2_DEBUG("SDA OK\n");
    database->SetTag(Tag::Create(name::k9F45, dac));
    lists[ISSUER_PK_MODULUS] = issuer.modulus;
    lists[ISSUER_PK_EXPONENT] = issuer.exponent;
    return 1;
}

int Gemalto::gmt_dda() {
    LX2_DEBUG("B2:6.5 (DDA)\n");
    if (!gmt_retrieveKeys(false)) {
        LX2_DEBUG("DDA-1\n");
        return 0;
    }
    Tag* sdad = find(database, 0x9F4B);
    if (sdad == nullptr) {
        LX2_DEBUG("DDA-2\n");
        return 0;
    }
    const PublicKey icc{lists[ICC_PK_MODULUS], lists[ICC_PK_EXPONENT]};
    if (sdad->value.size() != icc.modulus.size()) {
        LX2_DEBUG("Size mismatch %d - %d\n", int(sdad->value.size()), int(icc.modulus.size()));
        return 0;
    }
    SignedDynamicData signedData;
    Bytes number;
    SignedDataLabels labels;
    labels.sdadDecrypted = labels.sdadHash = nullptr;
    const KeyResult r = recoverSignedDynamicData(icc, sdad->value, m_ddolData, 0x05, signedData, labels);
    if (!r.ok() || !dynamicNumberOf(signedData.iccDynamicData, number)) return 0;
    database->SetTag(Tag::Create(name::k9F4C, number));
    return 1;
}

int Gemalto::gmt_cda() {
    LX2_DEBUG("EMV B2:6.5 (CDA)\n");
    if (!gmt_retrieveKeys(true)) {
        LX2_DEBUG("CDA-1\n");
        return 0;
    }
    Tag* sdad = find(database, 0x9F4B);
    const PublicKey icc{lists[ICC_PK_MODULUS], lists[ICC_PK_EXPONENT]};
    if (sdad == nullptr || sdad->value.size() != icc.modulus.size()) return 0;
    // The format checks write "sda format error", the hash check its own
    // line; the hash code is shown as computed, not as signed. The
    // unpredictable number is looked for between the two.
    SignedDataLabels labels;
    labels.sdadLength = labels.sdadDecrypted = labels.sdadShort = nullptr;
    labels.sdadFormat = "sda format error";
    labels.sdadHash = "hash comparison failed";
    labels.signedHashCode = nullptr;
    Bytes block;
    if (!openSignedDynamicData(icc, sdad->value, 0x05, block, labels).ok()) return 0;
    Tag* un = find(database, 0x9F37);
    if (un == nullptr) {
        LX2_DEBUG("un not found\n");
        return 0;
    }
    SignedDynamicData signedData;
    if (!checkSignedDynamicData(std::move(block), un->value, signedData, labels).ok()) return 0;
    Bytes transactionData = m_pdolData;
    transactionData.insert(transactionData.end(), m_cdol1Data.begin(), m_cdol1Data.end());
    transactionData.insert(transactionData.end(), lists[GAC_RESPONSE].begin(), lists[GAC_RESPONSE].end());
    // The card chooses what its DOLs ask for, its PAN too: masked as any dump.
    LX2_DEBUG("pdolrd: %s\n", maskedDolData(valueOf(database, 0x9F38), m_pdolData));
    LX2_DEBUG("cdolrd: %s\n", maskedDolData(valueOf(database, 0x8C), m_cdol1Data));
    LX2_DEBUG_TLV("gacrsp:", lists[GAC_RESPONSE].data(), lists[GAC_RESPONSE].size());
    // The hash code is shown before the dynamic data are taken apart, so
    // data too short for their dynamic number still show what was hashed.
    dumpTransactionDataHashes(signedData.iccDynamicData, transactionData, labels.hashCode, labels.signedHashCode);
    labels.hashCode = nullptr;
    CombinedDynamicData combined;
    if (!parseCombinedDynamicData(signedData.iccDynamicData, combined)) return 0;
    return checkCombinedDynamicData(database, combined, transactionData, labels) == CombinedCheck::Accepted ? 1 : 0;
}
