// Offline data authentication: the data every transaction needs, the choice
// of CDA, DDA or SDA, key recovery from the card's certificates, INTERNAL
// AUTHENTICATE, and the combined signature of a GENERATE AC answer.
#include "emv_internal.h"
#include "kernel_common/certificates.h"
#include "kernel_common/signed_data.h"
#include "kernel_core/apdu.h"

using namespace emv_detail;
using kernel_common::KeyFailure;
using kernel_common::KeyResult;
using kernel_common::KeyStage;
using kernel_common::RecoveryLabels;
using kernel_common::RecoveryRules;

namespace {

// Builds the debug lines each recovery routine writes at each step; a null label means that step
// writes no line. The fields set before the switch are shared by all three routines, and the
// switch then overrides them per routine.
RecoveryLabels labelsOf(Recovery which) {
    RecoveryLabels l;
    // The issuer certificate's length alone has its line.
    l.issuerRsa = l.issuerHeader = nullptr;
    // Lines other kernels write at these steps.
    l.issuerSize = l.issuerExpiryRefused = l.keysFailed = nullptr;
    l.issuerModulus = "km";
    l.issuerExponent = "ke";
    l.rsa = nullptr;
    // The header step takes whatever the format label holds at this point; PinKey later gives both
    // the same line of its own.
    l.header = l.format;
    l.remainder = "Remainder:";
    l.staticData = "SDA: ";
    l.hashInputBeforeTagList = true;
    l.certificatePan = "APAN: ";
    l.cardPan = "RPAN: ";
    // BothKeys and IccKey keep the shared remainder, static data and PAN labels; PinKey clears
    // them and adds lines for length, RSA, indicators, PAN mismatch and key length.
    switch (which) {
    case Recovery::BothKeys:
        l.hash = "Hash verification failed Retrieve Keys Contact";
        l.vendorExpired = "emv icc is expired 3";
        break;
    case Recovery::IccKey:
        l.hash = "Hash verification failed Retrieve ICC Key";
        l.expiryChecked = "icc date check is allowed 3";
        l.expiryDisabled = "icc date check is disabled 3";
        // For the ICC key both expiry outcomes write the same line.
        l.expired = l.vendorExpired = "emv icc is expired 5";
        break;
    case Recovery::PinKey:
        l.length = "Size mismatch";
        l.rsa = "RSA Failed";
        l.header = l.format = "Invalid PIN cert format";
        l.indicators = "Message format error";
        l.remainder = l.staticData = l.certificatePan = l.cardPan = nullptr;
        l.hash = "Hash verification failed Recover PIN Key";
        // Without 9F2F a key that needs it fails at the hash.
        l.remainderMissing = l.hash;
        l.panMismatch = "PAN mismatch";
        l.expiryChecked = "icc date check is allowed 2";
        l.expiryDisabled = "icc date check is disabled 2";
        l.vendorExpired = "emv icc is expired 4";
        l.keyLength = "Invalid certificate size";
        break;
    }
    return l;
}

}  // namespace

// Built afresh on every call: the common rules come from the kernel and its expiry-check switch,
// and only the labels depend on which routine asks.
RecoveryRules emv_detail::recoveryRules(Emv& k, Recovery which) {
    RecoveryRules rules = kernel_common::rulesOf(k, k.m_expiryCheckDisabled);
    rules.labels = labelsOf(which);
    return rules;
}

// Runs once all records are read. It first requires expiry date, PAN and both CDOLs, then a valid
// expiry date, and then picks exactly one authentication method: CDA before DDA before SDA. Every
// branch except DDA's successful start ends in processing restrictions.
void Emv::ctread_complete2() {
    LX2_DEBUG("Read complete\n");
    if (!allPresent(database, {0x5F24, 0x5A, 0x8C, 0x8D})) {
        tvr(database, 1, 0x20);  // ICC data missing
        endApplication();
        return;
    }
    if (!verifyDate(valueOf(database, 0x5F24))) {
        endApplication();
        return;
    }
    m_cdaPending = false;
    const std::uint8_t aip = byteAt(database, 0x82, 0);
    const bool withCapabilities = present(database, 0x9F33);
    const std::uint8_t caps = byteAt(database, 0x9F33, 2);
    // A method counts as supported when the AIP's first byte has its bit and, if the terminal's
    // 9F33 exists, its third byte has the matching bit. Example: AIP 0x41 with 9F33 byte 3 = 0x80
    // gives no CDA (0x80 & 0x08 = 0), no DDA (0x41 & 0x20 = 0), and SDA.
    auto supported = [&](std::uint8_t aipBit, std::uint8_t capBit) {
        return (aip & aipBit) != 0 && (!withCapabilities || (caps & capBit) != 0);
    };
    if (supported(0x01, 0x08)) {
        LX2_DEBUG("TRY CDA\n");
        if (!allPresent(database, {0x8F, 0x90, 0x9F32, 0x9F46, 0x9F47})) {
            LX2_DEBUG("No data for ODA\n");
            tvr(database, 1, 0x20);
            m_odaFailed = true;
        }
        // A failure already recorded, or missing data, skips key retrieval and marks CDA failed.
        if (m_odaFailed) {
            tvr(database, 1, 0x04);
        } else {
            LX2_DEBUG("Retrieve keys for CDA\n");
            const bool ok = retrieveKeys();
            LX2_DEBUG("Result is %d\n", int(ok));
            if (ok) {
                // The signature is only checked later, against the GENERATE AC answer, so success
                // here just records that CDA is pending.
                m_cdaPending = true;
            } else {
                m_odaFailed = true;
                tvr(database, 1, 0x04);
            }
        }
        // The TSI's authentication-performed bit is set whether CDA succeeded or not; the DDA and
        // SDA branches do the same.
        tsi(database, 1, 0x80);
        ct_processing_restrictions();
    } else if (supported(0x20, 0x40)) {
        LX2_DEBUG("TRY DDA\n");
        if (!allPresent(database, {0x8F, 0x90, 0x9F32, 0x9F46, 0x9F47})) {
            LX2_DEBUG("No data for ODA\n");
            tvr(database, 1, 0x20);
            m_odaFailed = true;
        }
        // When start_dda returns true, the command is on its way or the application has ended, so
        // nothing more happens here. False means there was no usable DDOL, which counts as a DDA
        // failure.
        if (!m_odaFailed) {
            LX2_DEBUG("Retrieve keys for DDA\n");
            if (retrieveKeys()) {
                if (start_dda()) return;  // the answer comes in state 5
            }
            m_odaFailed = true;
        }
        tvr(database, 1, 0x08);
        tsi(database, 1, 0x80);
        ct_processing_restrictions();
    } else if (supported(0x40, 0x80)) {
        LX2_DEBUG("TRY SDA\n");
        // The SDA-selected bit is set before the data check, so it stays set even when SDA fails.
        tvr(database, 1, 0x02);  // SDA selected
        if (!allPresent(database, {0x8F, 0x90, 0x9F32, 0x93})) {
            tvr(database, 1, 0x20);
            m_odaFailed = true;
        }
        if (!m_odaFailed) {
            LX2_DEBUG("BEGIN SDA\n");
            if (!sda()) m_odaFailed = true;
        }
        if (m_odaFailed) tvr(database, 1, 0x40);
        tsi(database, 1, 0x80);
        ct_processing_restrictions();
    } else {
        tvr(database, 1, 0x80);  // offline data authentication not performed
        ct_processing_restrictions();
    }
}

// Recovers the issuer and ICC keys over the static data list and keeps them in the kernel for DDA
// or CDA. Only two failure kinds also flag ICC data missing; the caller sets the method's failure
// bit.
bool Emv::retrieveKeys() {
    kernel_common::CardKeys keys;
    const KeyResult r = kernel_common::retrieveAndKeepCardKeys(*this, lists[ODA_DATA],
                                                               recoveryRules(*this, Recovery::BothKeys), keys);
    if (!r.ok()) {
        // A remainder the key needs and the card did not give, or an ICC
        // certificate whose hash fails, count as ICC data missing.
        if (r.failure == KeyFailure::RemainderMissing ||
            (r.failure == KeyFailure::HashMismatch && r.stage == KeyStage::IccCertificate)) {
            tvr(database, 1, 0x20);
        }
        return false;
    }
    return true;
}

// The issuer key alone, into the kernel's key store.
static KeyResult recoverIssuer(Emv& k, kernel_common::PublicKey& out) {
    // Fails at the CA key stage with DataMissing when 8F is absent or empty, before any CA key
    // lookup. This path sets ICC data missing itself for a missing remainder, because retrieveKeys
    // never sees its result.
    TagBase* db = k.database;
    const std::uint8_t index = byteAt(db, 0x8F, 0);
    kernel_common::PublicKey ca;
    if (!notEmpty(db, 0x8F)) return KeyResult{KeyFailure::DataMissing, KeyStage::CaKey};
    KeyResult r = kernel_common::caKeyOf(k, index, ca);
    if (!r.ok()) return r;
    kernel_common::Recovered issuer;
    r = kernel_common::recoverIssuerKey(ca, kernel_common::issuerCertificateDataOf(db),
                                        recoveryRules(k, Recovery::BothKeys), issuer);
    if (r.failure == KeyFailure::RemainderMissing) tvr(db, 1, 0x20);
    if (r.ok()) out = issuer.key;
    return r;
}

// Needs the issuer key, then checks the signed static data 93 over the static data list and the
// 9F4A tag list. On success it stores the data authentication code as 9F45 and keeps the issuer
// key in the kernel's lists.
bool Emv::sda() {
    LX2_DEBUG("SDA. CA key index %02X\n", int(byteAt(database, 0x8F, 0)));
    kernel_common::PublicKey issuer;
    if (!recoverIssuer(*this, issuer).ok()) return false;
    Bytes code;
    const KeyResult r = kernel_common::verifySignedStaticData(issuer, valueOf(database, 0x93), lists[ODA_DATA],
                                                              valueOf(database, 0x9F4A), code);
    if (!r.ok()) return false;
    put(database, 0x9F45, code);
    lists[ISSUER_PK_MODULUS] = issuer.modulus;
    lists[ISSUER_PK_EXPONENT] = issuer.exponent;
    LX2_DEBUG("SDA OK\n");
    return true;
}

// Uses the card's DDOL 9F49, falling back to DF71. A DDOL that lacks the unpredictable number 9F37
// makes DDA fail. The method returns true both when INTERNAL AUTHENTICATE is sent and when the
// application ends, so the caller stops in either case.
bool Emv::start_dda() {
    Tag* ddol = find(database, 0x9F49);
    if (ddol == nullptr) ddol = find(database, 0xDF71);
    if (ddol == nullptr || !Tag::TagIsInDOL(ddol->value, tn(0x9F37))) return false;
    m_ddolData = makeDOLData(Tag::ParseDOL(ddol->value), false);
    if (m_ddolData.size() > Apdu::kMaxData) {
        // A DDOL the command cannot carry: the card's data are at fault.
        LX2_DEBUG("DDOL data too long: %d\n", int(m_ddolData.size()));
        putSlotByte(database, kSlotDF8115, 2, 0x06);
        endApplication();
        return true;
    }
    LX2_DEBUG("DDOL ok\n");
    setState(WAIT_INTERNAL_AUTHENTICATE);
    sendCA(Apdu::MakeInternalAuthenticate(m_ddolData));
    return true;
}

// Accepts three kinds of answer: a 77 template that parses and yields 9F4B; any other answer when
// 9F4B is already stored, in which case the answer itself is not read; or an 80 answer whose
// value, minus SW1 SW2, becomes 9F4B. Anything else sets byte 2 of DF8115 to 0x04 and ends the
// application.
void Emv::state_ct_dda(Tag* signal) {
    LX2_DEBUG("state_ct_dda\n");
    const Bytes* answer = cardAnswer(signal);
    if (answer == nullptr) return;
    const Bytes& r = *answer;
    LX2_DEBUG("S11.8\n");
    bool usable = false;
    if (!r.empty() && r[0] == 0x77) {
        const bool parsed = parseAndStoreCardResponse(r);
        LX2_DEBUG("Parsing result = %d\n", int(parsed));
        usable = parsed && notEmpty(database, 0x9F4B);
        if (!usable) LX2_DEBUG("SDA is not present\n");
    } else if (notEmpty(database, 0x9F4B)) {
        usable = true;
    } else if (r.size() > 2 && r[0] == 0x80) {
        // The answer starts with one 80: what may follow it is not looked at.
        const Bytes value = Tag::ExtractValue(Bytes(r.begin(), r.end() - 2));
        if (!value.empty()) {
            put(database, 0x9F4B, value);
            usable = true;
        }
    }
    if (!usable) {
        putSlotByte(database, kSlotDF8115, 2, 0x04);
        endApplication();
        return;
    }
    LX2_DEBUG("S11.9\n");
    // A signature that fails does not stop the transaction: it only sets DDA failed, and
    // processing goes on.
    if (!dda()) tvr(database, 1, 0x08);
    tsi(database, 1, 0x80);
    ct_processing_restrictions();
}

// Uses the ICC key retrieveKeys left in the lists. It recovers 9F4B with format code 0x05, with
// the DDOL data as the hashed terminal data, and stores the ICC dynamic number as 9F4C.
bool Emv::dda() {
    LX2_DEBUG("DDA\n");
    const kernel_common::PublicKey icc{lists[ICC_PK_MODULUS], lists[ICC_PK_EXPONENT]};
    LX2_DEBUG("S91    %d\n", int(icc.modulus.size()));
    LX2_DEBUG("SDA Size = %d\n", int(valueOf(database, 0x9F4B).size()));
    kernel_common::SignedDynamicData signedData;
    if (!kernel_common::recoverSignedDynamicData(icc, valueOf(database, 0x9F4B), m_ddolData, 0x05, signedData).ok()) {
        return false;
    }
    Bytes number;
    if (!kernel_common::dynamicNumberOf(signedData.iccDynamicData, number)) return false;
    put(database, 0x9F4C, number);
    return true;
}

// Checks the combined signature for the first GENERATE AC (first = true) or the second (first =
// false, from state_ct_gac2), with the unpredictable number 9F37 as the signature's terminal data.
bool Emv::cda(bool first) {
    // Opening the signature writes nothing here; the hash code and CID lines stay.
    kernel_common::SignedDataLabels labels;
    labels.sdadLength = labels.sdadDecrypted = labels.sdadShort = labels.sdadHash = nullptr;
    const kernel_common::PublicKey icc{lists[ICC_PK_MODULUS], lists[ICC_PK_EXPONENT]};
    if (!present(database, 0x9F37)) return false;
    kernel_common::SignedDynamicData signedData;
    if (!kernel_common::recoverSignedDynamicData(icc, valueOf(database, 0x9F4B), valueOf(database, 0x9F37), 0x05,
                                                 signedData, labels)
             .ok()) {
        return false;
    }
    kernel_common::CombinedDynamicData d;
    if (!kernel_common::parseCombinedDynamicData(signedData.iccDynamicData, d)) {
        LX2_DEBUG("1\n");
        return false;
    }
    // The transaction data hash covers, in this order, the PDOL data, the CDOL1 data, the second
    // command's DOL data (second answer only) and the GENERATE AC response list. Example: for the
    // second answer that is PDOL + CDOL1 + m_gacDolData + response.
    Bytes hashed = m_pdolData;
    hashed.insert(hashed.end(), m_cdol1Data.begin(), m_cdol1Data.end());
    if (!first) hashed.insert(hashed.end(), m_gacDolData.begin(), m_gacDolData.end());
    const Bytes& response = lists[GAC_RESPONSE];
    hashed.insert(hashed.end(), response.begin(), response.end());
    const kernel_common::CombinedCheck check = kernel_common::checkCombinedDynamicData(database, d, hashed, labels);
    if (check == kernel_common::CombinedCheck::HashDiffers) LX2_DEBUG("2\n");
    return check == kernel_common::CombinedCheck::Accepted;
}

// Clears the stored issuer key first, so a failed recovery leaves no key from an earlier attempt
// in the lists.
bool Emv::RetrieveIssuerKey() {
    LX2_DEBUG("Get Issuer Key. CA key index %02X\n", int(byteAt(database, 0x8F, 0)));
    lists[ISSUER_PK_MODULUS].clear();
    lists[ISSUER_PK_EXPONENT].clear();
    kernel_common::PublicKey issuer;
    if (!recoverIssuer(*this, issuer).ok()) return false;
    lists[ISSUER_PK_MODULUS] = issuer.modulus;
    lists[ISSUER_PK_EXPONENT] = issuer.exponent;
    return true;
}

// Needs 9F46 and 5A, and takes the issuer key from the lists, so RetrieveIssuerKey must have
// succeeded first. An empty stored key fails inside recoverIccKey.
bool Emv::RetrieveICCKey() {
    if (!present(database, 0x9F46) || !present(database, 0x5A)) return false;
    const kernel_common::PublicKey issuer{lists[ISSUER_PK_MODULUS], lists[ISSUER_PK_EXPONENT]};
    kernel_common::Recovered icc;
    const KeyResult r = kernel_common::recoverIccKey(issuer, kernel_common::iccCertificateDataOf(database, lists[ODA_DATA]),
                                                     recoveryRules(*this, Recovery::IccKey), icc);
    if (!r.ok()) return false;
    LX2_DEBUG("ICC key ok\n");
    lists[ICC_PK_MODULUS] = icc.key.modulus;
    lists[ICC_PK_EXPONENT] = icc.key.exponent;
    return true;
}
