// The data records of an outcome (FF8105) and the mag-stripe discretionary
// data (FF8106). They hold the database's own objects, not copies.
#include "kernel_mastercard/mcl.h"
#include "mcl_internal.h"

using namespace mcl_detail;

namespace {

constexpr int kSlotFF8105 = tag_index::global::T_FF8105_AT_35;

const std::uint32_t kEmvRecord[] = {0x9F02, 0x9F03, 0x9F26, 0x5F24, 0x82, 0x50, 0x5A, 0x5F34, 0x9F12,
                                    0x9F36, 0x9F07, 0x9F09, 0x9F27, 0x9F34, 0x84, 0x9F1E, 0x9F10, 0x9F11,
                                    0x9F24, 0x9F33, 0x9F1A, 0x9F35, 0x95,   0x57,   0x9F53, 0x5F2A, 0x9A,
                                    0x9F21, 0x9C,   0x9F37, 0x9F41, 0x9F1C, 0x9F16};
const std::uint32_t kMsRecord[] = {0x50, 0x9F12, 0x84, 0x9F11, 0x9F24, 0x9F6D, 0x56, 0x9F6B, 0x9F41, 0x9F1C, 0x9F16};
const std::uint32_t kMsDiscretionary[] = {0x9F5D, 0xDF812A, 0xDF812B, 0x9F6E, 0x5F2D};

// Stores the new record in slot FF8105 and gives it 9F39 first, holding the entry mode passed in:
// 0x07 from EMV mode, 0x91 from mag-stripe mode.
Tag* newRecord(TagBase* db, std::uint8_t posEntryMode) {
    Tag* record = Tag::Create(tn(0xFF8105), true);
    (*db)[kSlotFF8105] = record;
    record->Add(Tag::Create(tn(0x9F39), Bytes{posEntryMode}, true));
    return record;
}

// Adds the objects that find returns, in list order, and skips names it does not find.
template <std::size_t N>
void addPresent(TagBase* db, Tag* to, const std::uint32_t (&names)[N]) {
    for (std::uint32_t n : names) {
        if (Tag* t = find(db, n)) to->Add(t);
    }
}

}  // namespace

void Mcl::createEmvDataRecord() { addPresent(database, newRecord(database, 0x07), kEmvRecord); }

void Mcl::createMsDataRecord() {
    Tag* record = newRecord(database, 0x91);
    addPresent(database, record, kMsRecord);
    // DF0B is always appended last, holding the exchange trace or an empty value when none is
    // held.
    record->Add(Tag::Create(tn(0xDF0B), exchangeTrace != nullptr ? *exchangeTrace : Bytes{}, true));
}

void Mcl::createMsDiscretionaryData() {
    // Starts from the common discretionary data built by KernelBase and appends only the
    // mag-stripe objects that are present.
    Tag* dd = KernelBase::createEmvDiscretionaryData();
    addPresent(database, dd, kMsDiscretionary);
}
