// Data exchange with the terminal: the lists that feed DEK, the handling of
// a DET and the choice of the next tag to read with GET DATA.
#include <algorithm>

#include "kernel_mastercard/mcl.h"
#include "mcl_internal.h"

using namespace mcl_detail;

namespace {

// Children of a write list in the order in which they stood in the DET.
std::vector<Tag*> inArrivalOrder(Tag* list) {
    // Iterating the children map yields them in key order, so they are gathered first and then
    // re-sorted by the order each carried in the DET.
    std::vector<Tag*> out;
    for (auto& kv : list->children) out.push_back(kv.second);
    // A stable sort keeps children with equal order values in their map order rather than
    // shuffling them.
    std::stable_sort(out.begin(), out.end(), [](Tag* a, Tag* b) { return a->order < b->order; });
    return out;
}

}  // namespace

void Mcl::updateWithDetData(Tag* det) {
    if (det == nullptr) return;
    // A known child is stored only when flagged as allowed from a DET. An unknown child overwrites
    // a value only when the database already holds a non-empty object of that name, so a DET
    // cannot introduce new unknown objects.
    for (auto& kv : det->children) {
        Tag* child = kv.second;
        if (child == nullptr) continue;
        if (child->IsKnown()) {
            if (child->IncludeDET()) database->SetTag(child);
        } else if (database->IsNotEmptyTag(child->GetName())) {
            database->SetTag(child);
        }
    }
    if (Tag* df8112 = det->Find(tn(0xDF8112))) {
        // Names listed in DF8112 join the read list and are then answered from the database by
        // moveKnownTagsToDataToSend or sendTagsToReadYet.
        for (const std::string& name : tagNames(df8112->value)) addName(tagsToReadYet, name);
        database->SetTag(df8112);
    }
    if (Tag* ff8102 = det->Find(tn(0xFF8102))) {
        // FF8102 children join the before-GENERATE-AC write list in the order the terminal wrote
        // them, and the list object itself is then stored.
        for (Tag* t : inArrivalOrder(ff8102)) addTag(tagsToWriteYetBeforeGenAc, t);
        database->SetTag(ff8102);
    }
    if (Tag* ff8103 = det->Find(tn(0xFF8103))) {
        for (Tag* t : inArrivalOrder(ff8103)) addTag(tagsToWriteYetAfterGenAc, t);
        database->SetTag(ff8103);
    }
}

std::string Mcl::GetNextGetDataTagFromList(std::list<std::string>& names) {
    static const std::uint32_t kGetDataTags[] = {0x9F50, 0x9F70, 0x9F71, 0x9F72, 0x9F73, 0x9F74,
                                                 0x9F75, 0x9F76, 0x9F77, 0x9F78, 0x9F79};
    // The outer loop runs over the caller's names, so list order decides which match is returned,
    // not the order of kGetDataTags.
    for (auto it = names.begin(); it != names.end(); ++it) {
        for (std::uint32_t n : kGetDataTags) {
            if (*it == tn(n)) {
                std::string found = *it;
                // erase invalidates it, which is why the function returns at once. When nothing
                // matches the list is left unchanged and an empty string comes back.
                names.erase(it);
                return found;
            }
        }
    }
    return std::string();
}

void Mcl::moveKnownTagsToDataToSend() {
    // Only names whose database value is non-empty leave the read list; the others stay until
    // sendTagsToReadYet flushes them.
    for (auto it = tagsToReadYet.begin(); it != tagsToReadYet.end();) {
        Tag* held = database->FindTag(*it);
        if (held != nullptr && !held->value.empty()) {
            addTag(dataToSend, held);
            it = tagsToReadYet.erase(it);
        } else {
            ++it;
        }
    }
}

bool Mcl::dekConditionMet() const {
    // A DEK is due when the kernel is asking for data, or when it has data to send and nothing
    // left to read.
    return !dataNeeded.empty() || (!dataToSend.empty() && tagsToReadYet.empty());
}

void Mcl::sendTagsToReadYet(const char* dekLabel, const char* sendLabel) {
    for (const std::string& name : tagsToReadYet) {
        Tag* held = database->FindTag(name);
        if (held == nullptr) {
            // A name the database lacks is sent as an empty object only if it is a known tag; an
            // unknown one is dropped. Either way the read list ends up empty.
            Tag* empty = Tag::Create(name, true);
            if (empty->IsKnown()) held = empty;
        }
        if (held != nullptr) addTag(dataToSend, held);
    }
    tagsToReadYet.clear();
    // With nothing collected no DEK goes out, even though the read list was cleared.
    if (!dataToSend.empty()) {
        if (sendLabel != nullptr) LX2_DEBUG("%s\n", sendLabel);
        LX2_DEBUG(dekLabel);
        sendDek(false);
    }
}

void Mcl::sendDek(bool withDataNeeded) {
    Bytes toSend;
    // FF8104 carries the full TLVs of every collected object back to back.
    for (Tag* t : dataToSend) {
        const Bytes tlv = t->GetTLV();
        toSend.insert(toSend.end(), tlv.begin(), tlv.end());
    }
    Tag* dek = Tag::Create(tagname::DEK, true);
    dek->Add(Tag::Create(tn(0xFF8104), true))->value = toSend;
    if (withDataNeeded) {
        Bytes needed;
        // DF8106 carries the requested tag names concatenated without lengths, and the request
        // list is emptied so the next DEK does not repeat it.
        for (const std::string& n : dataNeeded) needed.insert(needed.end(), n.begin(), n.end());
        dek->Add(Tag::Create(tn(0xDF8106), needed, true));
        dataNeeded.clear();
    }
    // Emptied after every DEK so the next one starts fresh.
    dataToSend.clear();
    sendDEK(dek);
}

// The configuration's lists keep the order of their tag: by tag name. Only
// a DET's lists go in the order the terminal wrote them.
void Mcl::setUpWriteLists() {
    tagsToWriteYetBeforeGenAc.clear();
    tagsToWriteYetAfterGenAc.clear();
    if (Tag* before = find(database, 0xFF8102)) {
        // A present but empty FF8102 is asked for from the terminal through dataNeeded instead of
        // filling the write list.
        if (before->children.empty()) {
            addName(dataNeeded, tn(0xFF8102));
        } else {
            for (auto& kv : before->children) addTag(tagsToWriteYetBeforeGenAc, kv.second);
        }
    }
    if (Tag* after = find(database, 0xFF8103)) {
        if (after->children.empty()) {
            addName(dataNeeded, tn(0xFF8103));
        } else {
            for (auto& kv : after->children) addTag(tagsToWriteYetAfterGenAc, kv.second);
        }
    }
}
