// The processing restriction checks both protocols make; each records its
// finding in its own object (the TVR in protocol 1, DF74 in protocol 2).
#pragma once

#include "kernel_core/kernel_base.h"

#include "mir_internal.h"

namespace mir_detail {

// The application usage control allows this transaction here (or the card
// gives no usage control or country).
bool serviceAllowed(TagBase* db);

// The transaction date lies after the application expiry date.
inline bool expired(TagBase* db) {
    Tag* date = find(db, 0x9A);
    Tag* expiry = find(db, 0x5F24);
    return date != nullptr && expiry != nullptr && Tag::DiffDate(date, expiry) > 0;
}

// The card's application version (DF70 bytes 1-2) differs from the terminal's.
inline bool versionsDiffer(TagBase* db) {
    const Bytes terminal = valueOf(db, 0x9F09), card = valueOf(db, 0xDF70);
    return terminal.size() >= 2 && card.size() >= 2 && (terminal[0] != card[0] || terminal[1] != card[1]);
}

enum class Effective { Yes, NotYet, Invalid };

// The application effective date: none or passed, still to come, or not a date.
inline Effective effectiveDate(TagBase* db) {
    Tag* effective = find(db, 0x5F25);
    if (effective == nullptr || effective->value.empty()) return Effective::Yes;
    if (!KernelBase::verifyDate(effective->value)) return Effective::Invalid;
    Tag* date = find(db, 0x9A);
    return date != nullptr && Tag::DiffDate(effective, date) > 0 ? Effective::NotYet : Effective::Yes;
}

}  // namespace mir_detail
