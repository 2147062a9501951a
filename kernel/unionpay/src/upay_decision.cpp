// The decision after the records: fast DDA with the keys recovered from the
// card's certificates, what a failed authentication leads to, online
// processing and the cardholder verification method.
#include "kernel_common/certificates.h"
#include "kernel_common/signed_data.h"
#include "kernel_unionpay/union_pay.h"

#include "upay_internal.h"

using namespace upay_detail;

namespace {

std::uint8_t cryptogramOf(TagBase* db) { return byteAt(db, 0x9F27, 0) & 0xC0; }

}  // namespace

int UnionPay::retrieveKeys() {
    // No vendor switch in this kernel: the ICC certificate's own date counts.
    // The steps are the Visa kernel's, and so are their lines.
    kernel_common::RecoveryRules rules = kernel_common::rulesOf(*this, false);
    rules.labels = kernel_common::fastDdaRecoveryLabels();
    kernel_common::CardKeys keys;
    return kernel_common::retrieveAndKeepCardKeys(*this, lists[STATIC_DATA], rules, keys).ok() ? 1 : 0;
}

int UnionPay::upay_fdda() {
    Bytes hashed = valueOf(database, 0x9F37);
    for (std::uint32_t n : {0x9F02u, 0x5F2Au, 0x9F69u}) {
        const Bytes v = valueOf(database, n);
        hashed.insert(hashed.end(), v.begin(), v.end());
    }
    // An online cryptogram is signed in its own format.
    const std::uint8_t format = cryptogramOf(database) == kArqc ? 0x95 : 0x05;
    const kernel_common::PublicKey icc{lists[ICC_PK_MODULUS], lists[ICC_PK_EXPONENT]};
    kernel_common::SignedDynamicData signedData;
    // The Visa kernel's fast DDA lines.
    const kernel_common::KeyResult r = kernel_common::recoverSignedDynamicData(
        icc, valueOf(database, 0x9F4B), hashed, format, signedData, kernel_common::fastDdaLabels());
    return r.ok() ? 1 : 0;
}

void UnionPay::upay_oda() {
    LX2_DEBUG("4.3.2.2\n");
    // Only a transaction certificate approves offline and an online
    // cryptogram goes online; a card that ends here with no cryptogram, or
    // a reserved one, gives no decision to act on.
    Tag* cidTag = find(database, 0x9F27);
    if (cidTag == nullptr || cidTag->value.empty()) return upay_end_application();
    const std::uint8_t cid = cryptogramOf(database);
    if (cid == 0xC0) return upay_end_application();
    if (cid == kAac) return upay_declined();

    bool ok = false;
    LX2_DEBUG("4.3.2.3\n");
    if (bitSet(database, 0x82, 0, 0x20)) {
        LX2_DEBUG("4.3.2.3-1\n");
        if (byteAt(database, 0x9F69, 0) == 0x01) {
            LX2_DEBUG("4.3.2.3-2\n");
            if (allPresent(database,
                           {0x9F37, 0x9F02, 0x5F2A, 0x9F69, 0x9F36, 0x8F, 0x90, 0x9F32, 0x9F46, 0x9F47})) {
                LX2_DEBUG("4.3.2.3-3\n");
                ok = retrieveKeys() != 0 && upay_fdda() != 0;
            }
        }
    }
    LX2_DEBUG("4.3.2.3-4\n");
    if (cid != kArqc) {
        LX2_DEBUG("4.3.2.3-5\n");
        if (!ok) {
            LX2_DEBUG("4.3.2.5\n");
            return odaFailed();
        }
        LX2_DEBUG("4.3.2.3-6\n");
        return upay_cvm() ? upay_approved() : upay_declined();
    }
    LX2_DEBUG("4.3.2.5\n");
    if (!ok) return odaFailed();
    LX2_DEBUG("4.3.2.5-5\n");
    upay_online_processing();
}

void UnionPay::odaFailed() {
    LX2_DEBUG("4.3.2.5-1\n");
    if (bitSet(database, 0x9F6C, 0, kCtqOnlineIfOdaFails) && !bitSet(database, 0x9F66, 0, kTtqOfflineOnly)) {
        LX2_DEBUG("4.3.2.5-2\n");
        return upay_online_processing();
    }
    if (bitSet(database, 0x9F6C, 0, kCtqSwitchIfOdaFails) && bitSet(database, 0x9F66, 0, kTtqContactChip)) {
        LX2_DEBUG("4.3.2.5-3\n");
        return upay_try_another_interface();
    }
    LX2_DEBUG("4.3.2.5-4\n");
    upay_declined();
}

void UnionPay::upay_online_processing() {
    LX2_DEBUG("3.2.5.1\n");
    if (bitSet(database, 0x9F66, 0, kTtqOfflineOnly)) {
        LX2_DEBUG("3.2.5.1-1\n");
        return upay_declined();
    }
    if (upay_cvm()) {
        LX2_DEBUG("3.2.5.1-2\n");
        return upay_online_request();
    }
    LX2_DEBUG("3.2.5.1-3\n");
    upay_declined();
}

int UnionPay::upay_cvm() {
    LX2_DEBUG("4.4.2.1\n");
    std::uint8_t cvm = 0x00;
    Tag* amount = find(database, 0x9F02);
    Tag* limit = find(database, 0xDF8126);
    // Without both the amount and the limit the rules below decide.
    if (amount != nullptr && limit != nullptr && amount->ToNumber() < limit->ToNumber()) {
        putByte(database->Get(kSlotDF8129), ops::CVM, cvm);
        return 1;
    }
    LX2_DEBUG("4.4.2.1-1\n");
    const std::uint8_t ttq = byteAt(database, 0x9F66, 0);
    if (present(database, 0x9F6C)) {
        LX2_DEBUG("4.4.2.1-6\n");
        const std::uint8_t ctq1 = byteAt(database, 0x9F6C, 0), ctq2 = byteAt(database, 0x9F6C, 1);
        if ((ctq1 & kCtqOnlinePin) && (ttq & kTtqOnlinePin)) {
            LX2_DEBUG("4.4.2.1-7\n");
            cvm = 0x20;
        } else if (ctq2 & 0x80) {
            LX2_DEBUG("4.4.2.1-8\n");
            if (Tag* card = find(database, 0x9F69)) {
                LX2_DEBUG("4.4.2.1-9\n");
                // The card's copy of the qualifiers it signed must match.
                if (card->value.size() < 7 || card->value[5] != ctq1 || card->value[6] != ctq2) {
                    LX2_DEBUG("4.4.2.1-11\n");
                    return 0;
                }
                LX2_DEBUG("4.4.2.1-10\n");
            } else {
                LX2_DEBUG("4.4.2.1-12\n");
                if (cryptogramOf(database) != kArqc) {
                    LX2_DEBUG("4.4.2.1-14\n");
                    return 0;
                }
                LX2_DEBUG("4.4.2.1-13\n");
            }
            cvm = 0x30;
        } else if ((ctq1 & kCtqSignature) && (ttq & kTtqSignature)) {
            LX2_DEBUG("4.4.2.1-15\n");
            cvm = 0x10;
        } else {
            LX2_DEBUG("4.4.2.1-16\n");
            return 0;
        }
    } else {
        LX2_DEBUG("4.4.2.1-2\n");
        if (ttq & kTtqSignature) {
            LX2_DEBUG("4.4.2.1-3\n");
            cvm = 0x10;
        } else if (ttq & kTtqOnlinePin) {
            LX2_DEBUG("4.4.2.1-4\n");
            cvm = 0x20;
        } else {
            LX2_DEBUG("4.4.2.1-5\n");
            return 0;
        }
    }
    putByte(database->Get(kSlotDF8129), ops::CVM, cvm);
    return 1;
}
