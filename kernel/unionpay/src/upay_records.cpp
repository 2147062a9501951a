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

    // Every entry was checked before reading began: none is dropped or
    // refused here. The limit of the static data bounds the records only.
    kernel_common::RecordSteps steps;
    steps.store = [this](const Bytes& record) { return parseAndStoreCardResponse(record) != 0; };
    steps.afterStore = [this] {
        checkExpiry();
        return !ended_;
    };
    steps.nextRecordLine = true;
    steps.aipBeyondLimit = true;
    steps.laterRecordOverLimit = "RAD.21\n";
    const kernel_common::RecordOutcome read =
        kernel_common::readRecordAnswer(lists[AFL_WORK], lists[STATIC_DATA], database, response, steps);
    switch (read.result) {
    case kernel_common::RecordResult::BadEntry: return upay_end_application();
    case kernel_common::RecordResult::Refused:
        LX2_DEBUG("RAD.17\n");
        return upay_end_application();
    case kernel_common::RecordResult::Ended: return;
    case kernel_common::RecordResult::Complete: return upay_read_complete();
    case kernel_common::RecordResult::NextRecord: return sendReadRecord();
    }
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
    const std::optional<bool> listed = panInExceptionFile(*this);
    if (listed) LX2_DEBUG("4.2.4.6-2\n");
    if (listed.value_or(false)) {
        LX2_DEBUG("4.2.4.6-3\n");
        return upay_declined();
    }
    upay_oda();
}
