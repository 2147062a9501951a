// Public key retrieval from the card's certificates and the check of the
// card's dynamic signature with the transaction data hash code, on the
// kernels' shared certificate and signature checks.
#include "kernel_common/certificates.h"
#include "kernel_common/signed_data.h"
#include "kernel_mastercard/mcl.h"
#include "mcl_internal.h"

using namespace mcl_detail;

bool Mcl::retrieveKeys() {
    // Expiry checks off (vendor DF50): the ICC certificate's date gives way
    // to 5F24 against the vendor date DF51; the issuer's stays. The steps
    // print this kernel's own wording, and nothing where its steps have none.
    kernel_common::RecoveryRules rules = kernel_common::rulesOf(*this, expiryCheckDisabled != 0);
    kernel_common::RecoveryLabels& labels = rules.labels;
    labels.caIndex = labels.issuerSize = labels.issuerRemainderMissing = labels.expiryDates = nullptr;
    labels.issuerKeyLength = labels.remainderMissing = labels.expiryChecked = labels.keyLength = nullptr;
    labels.issuerRsa = "rsa pub failed";
    labels.issuerHeader = nullptr;
    labels.rsa = nullptr;  // the ICC certificate's length line only at its length check
    labels.header = "Invalid ICC cert format";
    labels.expired = "ICC Certificate Expired";
    labels.vendorExpired = "mc icc is expired 3";
    labels.keysFailed = nullptr;  // the caller's line tells the failure
    kernel_common::CardKeys keys;
    return kernel_common::retrieveAndKeepCardKeys(*this, lists[STATIC_DATA], rules, keys).ok();
}

bool Mcl::VerifySignedDynamicApplicationData(Bytes& iccDynamicData) {
    if (!present(database, 0x9F37)) return false;
    const kernel_common::PublicKey icc{lists[ICC_PK_MODULUS], lists[ICC_PK_EXPONENT]};
    kernel_common::SignedDynamicData signedData;
    // The steps of this check print nothing; the caller's S910 lines tell the result.
    kernel_common::SignedDataLabels silent;
    silent.sdadLength = silent.sdadDecrypted = silent.sdadShort = silent.sdadHash = nullptr;
    if (!kernel_common::recoverSignedDynamicData(icc, valueOf(database, 0x9F4B), valueOf(database, 0x9F37), 0x05,
                                                 signedData, silent)
             .ok()) {
        return false;
    }
    iccDynamicData = signedData.iccDynamicData;

    // Transaction data hash code: the PDOL data sent (the value of the 83
    // kept in DF8111), the CDOL1 data and the answer's own objects.
    Bytes txInput;
    if (Tag* pdol = find(database, 0xDF8111)) {
        int pos = 0;
        std::string name;
        int off = 0;
        std::uint32_t len = 0;
        if (Tag::Read(pdol->value.data(), std::uint32_t(pdol->value.size()), pos, name, off, len) == TAG_READ_OK) {
            txInput.insert(txInput.end(), pdol->value.begin() + off, pdol->value.begin() + off + len);
        }
    }
    const Bytes cdol = valueOf(database, 0xDF8107);
    txInput.insert(txInput.end(), cdol.begin(), cdol.end());
    const Bytes& gac = lists[GAC_RESPONSE];
    txInput.insert(txInput.end(), gac.begin(), gac.end());
    kernel_common::CombinedDynamicData combined;
    if (!kernel_common::parseCombinedDynamicData(iccDynamicData, combined)) return false;
    return combined.transactionDataHash == kernel_common::sha1(txInput);
}
