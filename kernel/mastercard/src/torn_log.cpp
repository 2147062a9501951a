/*
 * Keeps a log of torn transaction records, each a Tag tree, in a list ordered newest first.
 * Records are ranked by date 9A, then time 9F21, then the order they were added. AddRecord takes
 * over the record, or a clone of it when the tag is pooled, and inserts it in place, so the oldest
 * record is always at the back. GetRecordByPAN finds a card's record by PAN and sequence number
 * and returns a list position, which PopRecord then removes. Every removal goes through take,
 * which hands back a clone and deletes the stored tree.
 */
#include "kernel_mastercard/torn_log.h"

#include "mcl_internal.h"

using namespace mcl_detail;

// The one TornLog instance, at namespace scope; any records still in it at program exit are
// deleted by its destructor.
TornLog torn;

bool TornLog::IsEmpty() const { return records.empty(); }

int TornLog::NumberOfRecords() const { return int(records.size()); }

namespace {

// 1 when record a's date (or time) is later than b's, -1 when earlier, 0 when
// equal. A value is read by its first three bytes; one shorter, or none,
// counts as older than any other, so the order stays strict.
int compare(Tag* a, Tag* b, std::uint32_t name, bool isDate) {
    Tag* x = a->Find(tn(name));
    Tag* y = b->Find(tn(name));
    const bool hasX = x != nullptr && x->value.size() >= 3;
    const bool hasY = y != nullptr && y->value.size() >= 3;
    // A present value wins over a missing one. For example, a record dated 251214 compared with
    // one that has no 9A gives 1, whatever the other record's time says.
    if (hasX != hasY) return hasX ? 1 : -1;
    if (!hasX) return 0;
    return isDate ? Tag::DiffDate(x, y) : Tag::DiffTime(x, y);
}

// The record's PAN (masked) and PAN Sequence Number, one line each.
void debugRecord(Tag* record) {
    if (!SpdDebugEnabled) return;
    Tag* pan = record != nullptr ? record->Find(tn(0x5A)) : nullptr;
    Tag* psn = record != nullptr ? record->Find(tn(0x5F34)) : nullptr;
    lx2_debug_print_helper("PAN = %s\n", pan != nullptr ? lx2_mask_value(tn(0x5A), pan->value).c_str() : "NULL");
    lx2_debug_print_helper("PANSN = %s\n",
                           psn != nullptr ? lx2_mask_value(tn(0x5F34), psn->value).c_str() : "NULL");
}

}  // namespace

// Gives a strict "a is newer than b" order. The date decides first, then the time, and only when
// both tie does the larger insertion counter win, so two entries never compare equal.
bool TornLogCmp::operator()(const TornLog::Entry& a, const TornLog::Entry& b) const {
    const int date = compare(a.record, b.record, 0x9A, true);
    if (date != 0) return date > 0;
    const int time = compare(a.record, b.record, 0x9F21, false);
    if (time != 0) return time > 0;
    return a.added > b.added;
}

// The log owns every stored record, whether it came in as a clone or as the caller's own tag.
TornLog::~TornLog() {
    for (Entry& e : records) delete e.record;
}

void TornLog::AddRecord(Tag* record) {
    if (record == nullptr) return;
    LX2_DEBUG("Torn add record \n");
    debugRecord(record);
    // A pooled tag is stored as a clone; any other tag is stored as given and is later deleted by
    // take or the destructor. The counter is pre-incremented, so the first record gets 1.
    Entry entry{record->IsPooled() ? Tag::Clone(record, false) : record, ++counter};
    // Skips each entry the new one is not newer than and inserts before the first older one. For
    // example, with entries dated 251215 then 251213, a record of 251214 goes between them.
    auto it = records.begin();
    while (it != records.end() && !TornLogCmp()(entry, *it)) ++it;
    records.insert(it, entry);
    LX2_DEBUG("torn log sz = %d\n", NumberOfRecords());
}

Tag* TornLog::PopOldestRecord() {
    LX2_DEBUG("Torn pop oldest record\n");
    if (records.empty()) return nullptr;
    // Because the list is newest first, the oldest record is its last element.
    Tag* copy = take(std::prev(records.end()));
    debugRecord(copy);
    LX2_DEBUG("count = %d\n", NumberOfRecords());
    return copy;
}

TornLog::Position TornLog::GetRecordByPAN(Tag* pan, Tag* sequence) {
    LX2_DEBUG("Get record by PAN\n");
    // A null pan stops the loop before its first pass, so the result is end().
    for (auto it = records.begin(); pan != nullptr && it != records.end(); ++it) {
        LX2_DEBUG("TORN log item\n");
        debugRecord(it->record);
        Tag* recPan = it->record->Find(tn(0x5A));
        if (recPan == nullptr || !recPan->Equals(pan)) continue;
        Tag* recSeq = it->record->Find(tn(0x5F34));
        // The sequence numbers must agree both ways. Given one, the record needs an equal 5F34;
        // given none, a record that has a 5F34 is skipped.
        if (sequence != nullptr) {
            LX2_DEBUG("pansn present\n");
            if (recSeq == nullptr || !recSeq->Equals(sequence)) continue;
        } else if (recSeq != nullptr) {
            continue;
        }
        LX2_DEBUG("Found\n");
        // The first match is returned, which in newest-first order is the newest record for that
        // card.
        return it;
    }
    LX2_DEBUG("NOT FOUND\n");
    return records.end();
}

Tag* TornLog::PopRecord(Position position) {
    // end() is the not-found result of GetRecordByPAN, so it yields null and leaves the list
    // unchanged.
    if (position == records.end()) {
        LX2_DEBUG("RECORD NOT FOUND\n");
        return nullptr;
    }
    Tag* copy = take(position);
    debugRecord(copy);
    LX2_DEBUG("remove entry, count = %d\n", NumberOfRecords());
    return copy;
}

// The entry is erased while its record pointer is kept in stored. The caller gets a fresh clone
// and the stored tree is deleted, so nothing the log held stays reachable.
Tag* TornLog::take(Position position) {
    Tag* stored = position->record;
    records.erase(position);
    Tag* copy = Tag::Clone(stored, true);
    delete stored;
    return copy;
}
