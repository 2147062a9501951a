/*
 * Walks an Application File Locator of four-byte entries, whose second to fourth bytes are the
 * first record, the last record and the number of records for offline data authentication. It
 * handles one READ RECORD answer at a time and gathers the data signed for offline data
 * authentication. readRecordAnswer reads the head entry's SFI and ODA flag, moves the walk on,
 * stores the record through the caller's steps and appends it to the ODA data within the OdaRules
 * limit. After the last entry it adds the AIP when the SDA tag list is 82 alone.
 */
#include "kernel_common/afl.h"

#include <cstdint>
#include <string>

#include "kernel_common/database.h"
#include "kernel_core/logging.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"

namespace kernel_common {

bool AflWalk::headValid() const {
    if (empty()) return false;
    const std::uint8_t s = sfi();
    return list_[1] != 0 && list_[2] >= list_[1] && s >= 1 && s <= 30;
}

// Example: first record 2, last 4 spans 3 records, so an ODA count of 3 fits and 4 does not.
bool AflWalk::headOdaCountFits() const {
    if (empty()) return false;
    // Signed: an entry whose last record is below its first spans 0 records
    // or fewer.
    const int span = int(list_[2]) - int(list_[1]) + 1;
    return int(list_[3]) <= span;
}

// The ODA count goes down with the first record, so it keeps counting from the new head: first 1,
// last 3, count 2 becomes first 2, last 3, count 1.
void AflWalk::advance() {
    if (empty()) return;
    if (list_[1] < list_[2]) {
        ++list_[1];
        if (list_[3] != 0) --list_[3];
    } else {
        dropHead();
    }
}

void AflWalk::dropHead() {
    // A trailing piece shorter than an entry ends the walk.
    if (list_.size() < 4) {
        list_.clear();
        return;
    }
    list_.erase(list_.begin(), list_.begin() + 4);
}

bool appendOdaRecord(Bytes& odaData, int sfi, const Bytes& response, const OdaRules& rules) {
    return tryAppendOdaRecord(odaData, sfi, response, rules) == OdaAppend::Appended;
}

OdaAppend tryAppendOdaRecord(Bytes& odaData, int sfi, const Bytes& response, const OdaRules& rules) {
    // The last two bytes are the status word and are kept out of the parsed body.
    if (response.size() < 3 || response[0] != 0x70) return OdaAppend::Unusable;
    const std::uint32_t body = std::uint32_t(response.size() - 2);
    // For SFI 1 to 10 only the value of template 70 is signed, and its header is read only to find
    // that value's offset and length.
    if (sfi >= 1 && sfi <= 10) {
        int pos = 0, off = 0;
        std::string name;
        std::uint32_t len = 0;
        if (Tag::Read(response.data(), body, pos, name, off, len) != TAG_READ_OK) return OdaAppend::Unusable;
        const std::size_t after = odaData.size() + len;
        // With a limit of 2048 and 2000 bytes held, a 48-byte value reaches 2048, which is
        // OverLimit under valueRecordsBelowLimit and Appended otherwise; a refused record leaves
        // odaData unchanged.
        if (rules.valueRecordsBelowLimit ? after >= rules.limit : after > rules.limit) return OdaAppend::OverLimit;
        odaData.insert(odaData.end(), response.begin() + off, response.begin() + off + std::ptrdiff_t(len));
        return OdaAppend::Appended;
    }
    // Other SFIs add the whole record without its status word, but countStatusBytes still counts
    // those 2 bytes against the limit.
    if (!Tag::IsTLVEncoded(response)) return OdaAppend::Unusable;
    const std::size_t counted = rules.countStatusBytes ? response.size() : response.size() - 2;
    if (odaData.size() + counted > rules.limit) return OdaAppend::OverLimit;
    odaData.insert(odaData.end(), response.begin(), response.end() - 2);
    return OdaAppend::Appended;
}

bool appendAipForOda(Bytes& odaData, const Bytes& sdaTagList, const Bytes& aip, std::size_t limit) {
    // Only a tag list of exactly 82 asks for the AIP; any other list needs nothing, so the result
    // is true.
    if (sdaTagList != Bytes{0x82}) return true;
    if (odaData.size() + aip.size() > limit) return false;
    odaData.insert(odaData.end(), aip.begin(), aip.end());
    return true;
}

RecordOutcome readRecordAnswer(Bytes& aflWork, Bytes& odaData, TagBase* db, const Bytes& response,
                               const RecordSteps& steps) {
    RecordOutcome out;
    LX2_DEBUG("RAD.1\n");
    AflWalk walk(aflWork);
    if (walk.empty()) {
        out.result = RecordResult::BadEntry;
        return out;
    }
    // The SFI and the ODA flag belong to the record this answer is for, so they are read before
    // the walk moves.
    const int sfi = walk.sfi();
    const bool forOda = walk.headCountsForOda();
    LX2_DEBUG(forOda ? "RAD.2\n" : "RAD.3\n");
    if (walk.record() < walk.lastRecord()) {
        LX2_DEBUG("RAD.5\n");
        if (forOda) LX2_DEBUG("RAD.6\n");
        walk.advance();
    } else {
        LX2_DEBUG("RAD.7\n");
        walk.dropHead();
        LX2_DEBUG("RAD.8\n");
        // The entry is done: the ones after it are checked as they come up.
        while (!walk.empty()) {
            LX2_DEBUG("RAD.9\n");
            // An entry asking for more ODA records than it spans is skipped whole and flagged.
            if (walk.headOdaCountFits()) break;
            LX2_DEBUG("RAD.10\n");
            out.odaDataError = true;
            walk.dropHead();
        }
        // Only the new head is checked, and BadEntry returns before this answer is stored.
        if (!walk.empty() && !walk.headValid()) {
            out.result = RecordResult::BadEntry;
            return out;
        }
    }
    LX2_DEBUG(walk.empty() ? "RAD.12\n" : "RAD.13\n");
    // With nextRecordLine, the logged SFI is that of the entry read next instead of the one just
    // answered.
    if (!steps.nextRecordLine) LX2_DEBUG("S4-6 sfi = %d\n", sfi);
    else if (!walk.empty()) LX2_DEBUG("S4-6 sfi = %d\n", int(walk.sfi()));

    // Records of an SFI above 10 need not be a 70 template, and the outcome of store is ignored
    // for them.
    if (sfi > 10) {
        LX2_DEBUG("RAD.17 SFL > 10 (%d)\n", sfi);
        steps.store(response);
    } else {
        LX2_DEBUG("RAD.14\n");
        if (response.size() < 3 || response[0] != 0x70) {
            LX2_DEBUG("RAD.15\n");
            out.result = RecordResult::Refused;
            return out;
        }
        if (!steps.store(response)) {
            out.result = RecordResult::Refused;
            return out;
        }
        LX2_DEBUG("RAD.16\n");
    }
    // afterStore can end the transaction once the record is stored, before the record counts for
    // ODA.
    if (steps.afterStore && !steps.afterStore()) {
        out.result = RecordResult::Ended;
        return out;
    }

    LX2_DEBUG("RAD.18\n");
    if (forOda) {
        LX2_DEBUG("RAD.19\n");
        if (sfi > 10) LX2_DEBUG("RAD.22\n");
        // A record that does not fit or is not well formed is left out: the
        // signature over the data then fails.
        const OdaAppend appended = tryAppendOdaRecord(odaData, sfi, response, steps.oda);
        if (appended == OdaAppend::Appended) {
            LX2_DEBUG(sfi <= 10 ? "RAD.20\n" : "RAD.23\n");
        } else {
            if (sfi <= 10) LX2_DEBUG("RAD.21\n");
            else LX2_DEBUG("%s", appended == OdaAppend::OverLimit ? steps.laterRecordOverLimit : "RAD.24\n");
            // A failed append is only flagged; the walk still goes on.
            out.odaDataError = true;
        }
    }
    if (walk.empty()) {
        LX2_DEBUG("RAD.25\n");
        Tag* tagList = find(db, 0x9F4A);
        // The AIP goes in after the last record only when 9F4A is exactly 82 and an AIP is held;
        // aipBeyondLimit lets it pass the ODA limit, and a refusal is not flagged.
        if (tagList != nullptr && tagList->value == Bytes{0x82} && present(db, 0x82)) {
            LX2_DEBUG("RAD.26\n");
            const std::size_t limit = steps.aipBeyondLimit ? SIZE_MAX : steps.oda.limit;
            if (appendAipForOda(odaData, tagList->value, valueOf(db, 0x82), limit)) LX2_DEBUG("RAD.27\n");
        }
    }
    LX2_DEBUG("RAD.28\n");
    LX2_DEBUG(walk.empty() ? "RAD.29\n" : "RAD.30\n");
    // NextRecord tells the caller to read the record now at the head.
    out.result = walk.empty() ? RecordResult::Complete : RecordResult::NextRecord;
    return out;
}

}  // namespace kernel_common
