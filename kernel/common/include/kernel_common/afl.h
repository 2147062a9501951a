// The walk of the Application File Locator with READ RECORD, and the
// collection of the records that offline data authentication signs.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class TagBase;

namespace kernel_common {

typedef std::vector<std::uint8_t> Bytes;

// Limit of the static data to be authenticated.
constexpr std::size_t kOdaDataLimit = 2048;

// A view of an AFL work list kept in a kernel's own byte vector: entries of
// 4 bytes (SFI in the five high bits, current record, last record, records
// still to count for offline data authentication); the head entry is the
// one being read. Only whole entries count.
class AflWalk {
public:
    explicit AflWalk(Bytes& workList) : list_(workList) {}

    // An AFL the card may send: a non-empty whole number of entries.
    static bool wellFormed(const Bytes& afl) { return !afl.empty() && afl.size() % 4 == 0; }

    bool empty() const { return list_.size() < 4; }
    std::uint8_t sfi() const { return std::uint8_t(list_[0] >> 3); }
    std::uint8_t record() const { return list_[1]; }
    std::uint8_t lastRecord() const { return list_[2]; }
    bool headCountsForOda() const { return list_[3] != 0; }
    // The head names records that can be read: record 1 or above, last not
    // below it, SFI 1 to 30.
    bool headValid() const;
    // The head's ODA count is not above its number of records, last - first
    // + 1 (0 or less when the last record is below the first).
    bool headOdaCountFits() const;
    // Moves past the head's current record: to the entry's next record (one
    // fewer left to count for ODA), or to the next entry.
    void advance();
    void dropHead();

private:
    Bytes& list_;
};

struct OdaRules {
    std::size_t limit = kOdaDataLimit;
    // Records of SFI 1 to 10 must leave the data strictly below the limit
    // (else at most the limit).
    bool valueRecordsBelowLimit = false;
    // A record of SFI 11 to 30 fits with its SW1 SW2 counted (else the
    // record alone must fit).
    bool countStatusBytes = true;
};

// Appends what a record signs to the data to be authenticated: the value of
// template 70 for SFI 1 to 10, the whole 70 TLV for SFI 11 to 30 (after
// checking its coding). `response` carries SW1 SW2. False, with nothing
// appended, when the record is unusable or the data would pass the limit.
bool appendOdaRecord(Bytes& odaData, int sfi, const Bytes& response, const OdaRules& rules = OdaRules());
// The same, telling why a record was left out.
enum class OdaAppend { Appended, Unusable, OverLimit };
OdaAppend tryAppendOdaRecord(Bytes& odaData, int sfi, const Bytes& response, const OdaRules& rules = OdaRules());

// Appends the AIP when the static data tag list is exactly 82; false when
// it would pass the limit. True and nothing appended for another list.
bool appendAipForOda(Bytes& odaData, const Bytes& sdaTagList, const Bytes& aip, std::size_t limit = kOdaDataLimit);

// One READ RECORD answer (with SW1 SW2 90 00) of a kernel that reads the
// AFL as the contactless books C-5 and C-7 describe it: the record is taken
// off the walk, later entries whose ODA count is above their records are
// dropped as they come up, the next entry must name records that can be
// read; a record of SFI 1 to 10 must be a template 70 that the kernel's
// parser stores, one of a later SFI is stored when the parser takes it; an
// ODA record joins the data to be authenticated, and after the last record
// the AIP when 9F4A is 82. What differs between the kernels comes in here.
struct RecordSteps {
    // The kernel's card-response parser: false when it refuses the record.
    std::function<bool(const Bytes& response)> store;
    // Runs after a stored record; false when it ended the transaction.
    std::function<bool()> afterStore;
    // How an ODA record joins the data to be authenticated.
    OdaRules oda;
    // "S4-6 sfi = %d" names the SFI of the next READ RECORD, when there is
    // one, instead of that of the record being stored.
    bool nextRecordLine = false;
    // The AIP joins the data to be authenticated whatever their size (else
    // only within the limit).
    bool aipBeyondLimit = false;
    // The line of a well-formed record of SFI 11 to 30 left out for the limit.
    const char* laterRecordOverLimit = "RAD.24\n";
};

enum class RecordResult {
    NextRecord,  // send READ RECORD for the walk's head
    Complete,    // the last record is in
    BadEntry,    // the next entry names no record that can be read
    Refused,     // a record of SFI 1 to 10 is not a stored template 70
    Ended,       // afterStore ended the transaction
};

struct RecordOutcome {
    RecordResult result = RecordResult::NextRecord;
    // An entry was dropped for its ODA count, or an ODA record was left out.
    bool odaDataError = false;
};

RecordOutcome readRecordAnswer(Bytes& aflWork, Bytes& odaData, TagBase* db, const Bytes& response,
                               const RecordSteps& steps);

}  // namespace kernel_common
