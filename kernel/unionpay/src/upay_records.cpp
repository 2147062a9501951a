// Record reading: READ RECORD along the AFL, the card's expiry after each
// record, the data offline data authentication signs, and the exception
// file once the last record is in.
#include "kernel_common/afl.h"
#include "kernel_core/apdu.h"
#include "kernel_core/process.h"
#include "kernel_unionpay/union_pay.h"

#include "upay_internal.h"

using namespace upay_detail;

void UnionPay::upay_state_rad(Tag* signal) {
    if (signal->TagOf(tagname::L1RSP)) {
        LX2_DEBUG("4.2.4.1\n");
        return upay_try_again();
    }
    if (signal->TagOf(tagname::STOP)) return upay_end_application();
    if (!signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("4.2.4.2\n");
    const Bytes& response = signal->value;
    if (Apdu::GetSW12(response) != 0x9000) {
        LX2_DEBUG("4.2.4.2-1\n");
        return upay_end_application();
    }

    LX2_DEBUG("RAD.1\n");
    kernel_common::AflWalk walk(lists[AFL_WORK]);
    if (walk.empty()) return upay_end_application();
    const int sfi = walk.sfi();
    const bool forOda = walk.headCountsForOda();
    LX2_DEBUG(forOda ? "RAD.2\n" : "RAD.3\n");
    walk.advance();
    // Entries were all checked before reading began, so none is dropped here;
    // the check stays for an entry whose count does not fit its records.
    while (!walk.empty() && !walk.headOdaCountFits()) {
        LX2_DEBUG("RAD.10\n");
        walk.dropHead();
    }
    if (!walk.empty()) {
        LX2_DEBUG("RAD.12\n");
        LX2_DEBUG("S4-6 sfi = %d\n", int(walk.sfi()));
    }

    if (sfi <= 10) {
        LX2_DEBUG("RAD.14\n");
        if (response[0] != 0x70) {
            LX2_DEBUG("RAD.15\n");
            return upay_end_application();
        }
        if (!parseAndStoreCardResponse(response)) {
            LX2_DEBUG("RAD.17\n");
            return upay_end_application();
        }
        LX2_DEBUG("RAD.16\n");
    } else {
        LX2_DEBUG("RAD.17 SFL > 10 (%d)\n", sfi);
        parseAndStoreCardResponse(response);
    }

    checkExpiry();
    if (ended_) return;

    LX2_DEBUG("RAD.18\n");
    if (forOda) {
        LX2_DEBUG("RAD.19\n");
        LX2_DEBUG(sfi <= 10 ? "RAD.20\n" : "RAD.22\n");
        // A record that does not fit or is not well formed is left out: the
        // signature over the data then fails.
        if (!kernel_common::appendOdaRecord(lists[STATIC_DATA], sfi, response))
            LX2_DEBUG(sfi <= 10 ? "RAD.21\n" : "RAD.24\n");
    }
    if (walk.empty()) {
        LX2_DEBUG("RAD.25\n");
        Tag* tagList = find(database, 0x9F4A);
        if (tagList != nullptr && tagList->value == Bytes{0x82}) {
            LX2_DEBUG("RAD.26\n");
            kernel_common::appendAipForOda(lists[STATIC_DATA], tagList->value, valueOf(database, 0x82));
            LX2_DEBUG("RAD.27\n");
        }
    }
    LX2_DEBUG("RAD.28\n");
    if (walk.empty()) {
        LX2_DEBUG("RAD.29\n");
        return upay_read_complete();
    }
    LX2_DEBUG("RAD.30\n");
    sendReadRecord();
}

void UnionPay::checkExpiry() {
    Tag* expiry = find(database, 0x5F24);
    if (expiry == nullptr) return;
    LX2_DEBUG("4.2.4.5\n");
    if (Tag::DiffDate(find(database, 0x9A), expiry) <= 0) return;
    LX2_DEBUG("4.2.4.5-1\n");
    if (bitSet(database, 0x9F6C, 0, kCtqOnlineIfExpired)) {
        LX2_DEBUG("4.2.4.5-2\n");
        return upay_online_processing();
    }
    LX2_DEBUG("4.2.4.5-3\n");
    upay_declined();
}

void UnionPay::upay_read_complete() {
    LX2_DEBUG("4.2.4.6\n");
    Tag* config = process != nullptr ? process->GetCfg() : nullptr;
    Tag* exceptions = config != nullptr ? config->Find(name::kBF43) : nullptr;
    Tag* pan = find(database, 0x5A);
    if (exceptions != nullptr && pan != nullptr) {
        LX2_DEBUG("4.2.4.6-2\n");
        for (auto& kv : exceptions->children) {
            if (kv.second != nullptr && kv.second->value == pan->value) {
                LX2_DEBUG("4.2.4.6-3\n");
                return upay_declined();
            }
        }
    }
    upay_oda();
}
