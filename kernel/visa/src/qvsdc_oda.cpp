// Offline data authentication of the qVSDC path: fast DDA of the signed
// dynamic data the card returned, with the issuer and ICC keys recovered
// from its certificates; on failure the card and terminal qualifiers choose
// between going online, the other interface and a decline. A transit
// terminal only records the result.
#include "kernel_common/certificates.h"
#include "kernel_common/signed_data.h"
#include "kernel_visa/qvsdc.h"
#include "qvsdc_internal.h"

using namespace visa_detail;

int Qvsdc::retrieveKeys() {
    // Expiry checks switched off by the vendor: the application's expiry
    // against the vendor date stands in for the ICC certificate's date.
    kernel_common::RecoveryRules rules = kernel_common::rulesOf(*this, expiryCheckDisabled != 0);
    rules.labels = kernel_common::fastDdaRecoveryLabels();
    kernel_common::CardKeys keys;
    return kernel_common::retrieveAndKeepCardKeys(*this, lists[STATIC_DATA], rules, keys).ok() ? 1 : 0;
}

int Qvsdc::fDDA(Bytes& iccDynamicData) {
    Tag* aip = find(database, 0x82);
    if (aip == nullptr || aip->value.empty()) {
        LX2_DEBUG("No AIP found\n");
        return 0;
    }
    if ((aip->value[0] & 0x20) == 0) {
        LX2_DEBUG("CDA is not supported\n");
        return 0;
    }
    // The signature is opened and its format checked before the data it
    // signs are looked for.
    const std::uint8_t format = (transit() && m_cryptogram_type == 0x80) ? 0x95 : 0x05;
    const kernel_common::PublicKey icc{lists[ICC_PK_MODULUS], lists[ICC_PK_EXPONENT]};
    const kernel_common::SignedDataLabels labels = kernel_common::fastDdaLabels();
    Bytes block;
    kernel_common::KeyResult r =
        kernel_common::openSignedDynamicData(icc, valueOf(database, 0x9F4B), format, block, labels);
    if (!r.ok()) return 0;
    const Bytes card = valueOf(database, 0x9F69);
    if (!present(database, 0x9F37) || !present(database, 0x9F02) || !present(database, 0x5F2A) || card.empty() ||
        card[0] != 0x01)
        return 0;
    Bytes hashed = valueOf(database, 0x9F37);
    for (std::uint32_t name : {0x9F02u, 0x5F2Au}) {
        const Bytes v = valueOf(database, name);
        hashed.insert(hashed.end(), v.begin(), v.end());
    }
    hashed.insert(hashed.end(), card.begin(), card.end());
    kernel_common::SignedDynamicData signedData;
    r = kernel_common::checkSignedDynamicData(std::move(block), hashed, signedData, labels);
    if (!r.ok()) return 0;
    iccDynamicData = signedData.iccDynamicData;
    LX2_DEBUG_HEX("d ", iccDynamicData.data(), unsigned(iccDynamicData.size()));
    return 1;
}

int Qvsdc::k3offline_auth() {
    const bool keysPresent = present(database, 0x8F) && present(database, 0x90) && present(database, 0x9F32) &&
                             present(database, 0x9F46) && present(database, 0x9F47);
    Bytes dynamicData;
    if (transit()) {
        LX2_DEBUG("Transit kernel\n");
        if (!present(database, 0x9F27)) {
            LX2_DEBUG("cid is not found. cda is failed\n");
            m_transit_oda = 1;
            return 1;
        }
        const std::uint8_t cid = byteAt(database, 0x9F27, 0) & 0xC0;
        const bool run = present(database, 0x9F4B) &&
                         (cid == 0x80 || (cid == 0x40 && !bitSet(database, 0x9F66, 1, 0x80)));
        if (!run) return 1;
        const int keys = (!m_oda_failed && keysPresent) ? retrieveKeys() : 0;
        const int dda = keys ? fDDA(dynamicData) : 0;
        LX2_DEBUG("Get Keys = %d\n", keys);
        LX2_DEBUG("fDDA = %d\n", dda);
        if (!dda) LX2_DEBUG("OFA-3\n");
        m_transit_oda = dda ? 2 : 1;
        return 1;
    }
    LX2_DEBUG("OFA-1\n");
    if (m_reader_indicators & (kDeclineRequested | kOnlineRequested)) {
        LX2_DEBUG("OFA-2\n");
        return 1;
    }
    if (!m_oda_failed && keysPresent && retrieveKeys() && fDDA(dynamicData)) return 1;
    LX2_DEBUG("OFA-3\n");
    LX2_DEBUG("OFA-4\n");
    Tag* ctq = find(database, 0x9F6C);
    const bool ctqOnline = ctq != nullptr && bitSet(database, 0x9F6C, 0, 0x20);
    const bool ctqSwitch = ctq != nullptr && bitSet(database, 0x9F6C, 0, 0x10);
    if (ctqOnline && !bitSet(database, 0x9F66, 0, 0x08)) {
        LX2_DEBUG("Online Requested by Reader\n");
        m_reader_indicators |= kOnlineRequested;
        return 1;
    }
    if (ctqSwitch && bitSet(database, 0x9F66, 0, 0x10)) {
        LX2_DEBUG("OFA-5\n");
        k3try_another_interface(0x1D, 0xF);
        return 0;
    }
    LX2_DEBUG("Decline Requested by Reader\n");
    m_reader_indicators |= kDeclineRequested;
    return 1;
}
