// Offline data authentication: the issuer and ICC public keys from their
// certificates, and the card's combined signature over the transaction, in
// both protocols. Every finding is recorded in 9F70.
#include "kernel_mir/mir.h"

#include "kernel_common/certificates.h"
#include "kernel_common/signed_data.h"

#include "mir_internal.h"

using namespace mir_detail;
using kernel_common::KeyFailure;
using kernel_common::KeyStage;

namespace {

// The 9F70 (and TVR) bits of a failed key recovery, by certificate and reason.
void recordKeyFailure(TagBase* db, const kernel_common::KeyResult& r) {
    const bool issuer = r.stage == KeyStage::CaKey || r.stage == KeyStage::IssuerCertificate;
    switch (r.failure) {
    case KeyFailure::CaKeyNotFound: setOda(db, 1, 0x01); break;
    case KeyFailure::RsaFailed:
        // An issuer certificate the CA key cannot open is no finding of its own.
        if (issuer) return;
        setOda(db, 1, 0x20);
        break;
    case KeyFailure::RemainderMissing:
        setOda(db, issuer ? 1 : 2, 0x80);
        setTvr(db, 1, 0x20);
        break;
    case KeyFailure::DataMissing: setOda(db, 1, 0x80); break;
    case KeyFailure::PanMissing:
    case KeyFailure::PanMismatch:
        // The ICC certificate's PAN differing is a failure without a bit.
        if (!issuer) return;
        setOda(db, 1, 0x08);
        break;
    case KeyFailure::Expired: setOda(db, issuer ? 1 : 2, issuer ? 0x04 : 0x40); break;
    case KeyFailure::Revoked:
        // Revocation stands on its own: no failed-authentication bit.
        setOda(db, 1, 0x10);
        return;
    case KeyFailure::TagList: break;
    case KeyFailure::HashMismatch:
        if (!issuer) setTvr(db, 1, 0x20);
        setOda(db, 1, issuer ? 0x02 : 0x20);
        break;
    default: setOda(db, 1, issuer ? 0x02 : 0x20); break;
    }
    setOda(db, 1, 0x40);
}

}  // namespace

int Mir::RetrieveKeysMir() {
    const std::uint8_t index = byteAt(database, 0x8F, 0);
    LX2_DEBUG("Retrieve Keys. CA key index %02X\n", index);
    const bool lenient = byteAt(database, 0xDF8161, 0) != 0;
    kernel_common::RecoveryRules rules = kernel_common::rulesOf(*this, false);
    rules.tolerateIssuerExpiry = lenient;
    rules.acceptIccFormat14 = bitSet(database, 0xDF71, 0, 0x02);
    // A lenient terminal may name the date (YYMMDD) that stands for the ICC
    // certificate's own expiry (MMYY).
    const Bytes instead = valueOf(database, 0xDF8162);
    if (lenient && instead.size() == 3) {
        rules.iccExpiry = kernel_common::IccExpiry::Given;
        rules.iccExpiryYear = instead[0];
        rules.iccExpiryMonth = instead[1];
    } else {
        rules.iccExpiry = kernel_common::IccExpiry::Certificate;
    }
    kernel_common::RecoveryLabels& labels = rules.labels;
    // The issuer certificate's size line stands at its length check only;
    // the ICC certificate's at its length check and its format byte.
    labels.issuerRsa = labels.issuerHeader = nullptr;
    labels.rsa = labels.header = labels.indicators = nullptr;
    labels.hashInputBeforeTagList = true;
    // An expired issuer certificate: "iss expired" when that fails it, "ignored" when tolerated.
    labels.issuerExpired = lenient ? nullptr : "iss expired";
    labels.issuerExpiryTolerated = "ignored";
    // Neither the dates compared nor a refused expiry has a line of its own.
    labels.expiryDates = labels.issuerExpiryRefused = nullptr;
    labels.serialNumber = "Serial Number";
    labels.issuerModulus = "km";
    labels.issuerExponent = "ke";
    labels.remainder = "Remainder:";
    labels.staticData = "SDA: ";
    labels.hash = "Hash verification failed Retrieve Keys MIR";
    labels.certificatePan = "APAN: ";
    labels.cardPan = "RPAN: ";
    // A lenient terminal's expiry step, whether it names a date or not.
    labels.expiryStep = lenient ? "S13.12b-1" : nullptr;
    labels.givenExpiry = nullptr;
    labels.givenExpiryDate = "S13.12b-2";
    labels.expiryChecked = "S13.12b-3";
    labels.expired = "icc expired 2";
    // Both key length lines at their checks, whatever they find.
    labels.issuerKeySizes = "msz = %d esz = %d";
    labels.issuerKeyLength = nullptr;
    labels.keySizes = "msz2 = %d esz2 = %d";
    labels.keyLength = nullptr;

    kernel_common::PublicKey ca;
    kernel_common::KeyResult r = kernel_common::caKeyOf(*this, index, ca);
    if (!r.ok()) {
        recordKeyFailure(database, r);
        return 0;
    }
    kernel_common::Recovered issuer;
    r = kernel_common::recoverIssuerKey(ca, kernel_common::issuerCertificateDataOf(database), rules, issuer);
    // A tolerated expiry stays on record whatever the later checks find.
    if (issuer.expired) setOda(database, 1, 0x04);
    if (!r.ok()) {
        recordKeyFailure(database, r);
        return 0;
    }

    const kernel_common::IccCertificateData iccData = kernel_common::iccCertificateDataOf(database, lists[STATIC_DATA]);
    kernel_common::Recovered icc;
    r = kernel_common::recoverIccKey(issuer.key, iccData, rules, icc);
    if (!r.ok()) {
        recordKeyFailure(database, r);
        return 0;
    }
    kernel_common::keepCardKeys(*this, {issuer.key, icc.key});
    return 1;
}

// The signature over the transaction: opened with the ICC key, its hash code
// against the kernel's own transaction data, its cryptogram type against
// 9F27. On success the dynamic number and the cryptogram are taken from it.
bool Mir::checkCombinedSignature(const Bytes& transactionData, bool protocolTwo) {
    const Bytes sdad = valueOf(database, 0x9F4B);
    const Bytes& iccModulus = lists[ICC_PK_MODULUS];
    LX2_DEBUG("SDA Size = %d\n", int(sdad.size()));
    // A signature of the wrong length is not opened at all.
    if (sdad.size() != iccModulus.size() || !present(database, 0x9F37)) return false;
    kernel_common::SignedDynamicData signature;
    const kernel_common::PublicKey icc{iccModulus, lists[ICC_PK_EXPONENT]};
    kernel_common::SignedDataLabels labels;
    labels.sdadLength = labels.sdadShort = labels.sdadHash = labels.hashCodeDiffers = nullptr;
    if (!kernel_common::recoverSignedDynamicData(icc, sdad, valueOf(database, 0x9F37), 0x05, signature, labels).ok())
        return false;
    // The hash codes are shown before the dynamic data's own lengths are checked.
    kernel_common::dumpTransactionDataHashes(signature.iccDynamicData, transactionData, labels.hashCode,
                                             labels.signedHashCode);
    labels.hashCode = labels.signedHashCode = nullptr;
    kernel_common::CombinedDynamicData dynamic;
    if (!kernel_common::parseCombinedDynamicData(signature.iccDynamicData, dynamic)) return false;
    if (protocolTwo && (dynamic.dynamicNumber.size() < 2 || dynamic.dynamicNumber.size() > 8)) return false;
    return kernel_common::checkCombinedDynamicData(database, dynamic, transactionData, labels) ==
           kernel_common::CombinedCheck::Accepted;
}

int Mir::mir_cda() {
    LX2_DEBUG("CDA. S12.1\n");
    m_oda_in_record = 1;
    // Risk management's revocation finding stays.
    put(database, 0x9F70, Bytes{std::uint8_t(revokedByRiskManagement_ ? 0x10 : 0x00), 0x00});
    for (std::uint32_t name : {0x8F, 0x90, 0x9F32, 0x9F46, 0x9F47}) {
        if (!present(database, name)) {
            LX2_DEBUG("S12.4\n");
            setOda(database, 1, 0x80 | 0x40);
            setTvr(database, 1, 0x20);
            return 0;
        }
    }
    LX2_DEBUG("S12.5\n");
    if (RetrieveKeysMir() == 0) return 0;
    LX2_DEBUG("S91    %d\n", int(present(database, 0x9F4B)));
    Bytes transactionData = m_pdol_related_data;
    transactionData.insert(transactionData.end(), m_cdol1_related_data.begin(), m_cdol1_related_data.end());
    const Bytes& response = lists[CDA_RESPONSE_DATA];
    transactionData.insert(transactionData.end(), response.begin(), response.end());
    if (!present(database, 0x9F4B) || !checkCombinedSignature(transactionData, false)) {
        setOda(database, 1, 0x40);
        return 0;
    }
    return 1;
}

int Mir::mir2_cda() {
    LX2_DEBUG("B6.1\n");
    put(database, 0x9F70, Bytes{0x00, 0x00});
    m_oda_in_record = 1;
    if (!present(database, 0x9F4B)) {
        setOda(database, 1, 0x40);
        setOda(database, 2, 0x80);
        return 0;
    }
    LX2_DEBUG("B6.2\n");
    clearBits(database, 0xDF74, 1, 0x80);
    LX2_DEBUG("B6.3\n");
    for (std::uint32_t name : {0x8F, 0x90, 0x9F32, 0x9F46, 0x9F47}) {
        if (!present(database, name)) {
            setOda(database, 1, 0x80 | 0x40);
            return 0;
        }
    }
    if (RetrieveKeysMir() == 0) {
        setOda(database, 1, 0x40);
        return 0;
    }
    LX2_DEBUG("m_cdol1_related_data\n");
    Bytes transactionData = m_cdol1_related_data;
    const Bytes& response = lists[CDA_RESPONSE_DATA];
    transactionData.insert(transactionData.end(), response.begin(), response.end());
    if (!checkCombinedSignature(transactionData, true)) {
        setOda(database, 1, 0x40);
        return 0;
    }
    return 1;
}
