// TornLog: the Mastercard kernel's torn-transaction log, newest record first.
// It lives in memory for the life of the process and owns unpooled copies
// of its records; records leave it as pooled copies.
#pragma once

#include <cstdint>
#include <list>

#include "kernel_core/tag.h"
#include "kernel_mastercard_export.h"

class KERNEL_MASTERCARD_EXPORT TornLog {
public:
    struct Entry {
        Tag* record;
        std::uint64_t added;  // insertion number: the later of two equal times stands first
    };
    typedef std::list<Entry>::iterator Position;

    TornLog() = default;
    ~TornLog();
    TornLog(const TornLog&) = delete;
    TornLog& operator=(const TornLog&) = delete;

    bool IsEmpty() const;
    int NumberOfRecords() const;
    // Stores an unpooled copy of a pooled record (the record itself when
    // unpooled) at its place: newest date, then newest time, then newest
    // insertion first.
    void AddRecord(Tag* record);
    // The oldest record as a pooled copy, removed from the log; null when empty.
    Tag* PopOldestRecord();
    // First record, from the newest, of this PAN and PAN Sequence Number
    // (a null sequence matches only records without one); End() when none.
    Position GetRecordByPAN(Tag* pan, Tag* sequence);
    Tag* PopRecord(Position position);
    Position Begin() { return records.begin(); }
    Position End() { return records.end(); }

private:
    // Removes the record at the position and gives its pooled copy.
    Tag* take(Position position);

    std::list<Entry> records;
    std::uint64_t counter = 0;
};

// The log's order, newest first: a stands before b when its date is later,
// at equal dates when its time is later, at equal times when it was added
// later. A date or time of fewer than three bytes, or none, counts as the
// oldest, so the order stays strict.
struct KERNEL_MASTERCARD_EXPORT TornLogCmp {
    bool operator()(const TornLog::Entry& a, const TornLog::Entry& b) const;
};

// The process-wide torn-transaction log of the Mastercard kernel.
KERNEL_MASTERCARD_EXPORT extern TornLog torn;
