/*
 * Implements contact application selection: BER-TLV readers for the PSE's FCI, its directory
 * records and an application's FCI, and the ProcessContactS state machine that drives them. A FF7C
 * selects the directory and reads its records, matching each entry against the configuration
 * records. If the directory is missing or unusable, each configured AID is selected in turn, with
 * SELECT NEXT for partial matches. Every match becomes a BF2E candidate in `candidates`, kept
 * ordered by records::candidateRank. finalSelection filters and picks one, automatically or
 * through the cardholder, and the final SELECT's answer either goes to process M as an approved
 * outcome or drops that candidate and picks again. ops_, errors_ and endFlag_ collect the outcome
 * sent by endApplication and the success path.
 */
#include "process_contact_s.h"

#include <algorithm>

#include <kernel_core/apdu.h>
#include <kernel_core/logging.h>

#include "host_calls.h"
#include "process_manager.h"
#include "records.h"

namespace tags = entry::tags;
namespace records = entry::records;
using entry::contact::Bytes;
using entry::tagName;

namespace {

// DF name selected first, to reach the card's directory.
const Bytes kPseName = {'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'};
const Bytes kMirRid = {0xA0, 0x00, 0x00, 0x06, 0x58};
const Bytes kRussia = {0x06, 0x43};
const std::string k50 = tagName({0x50});
const std::string k84 = tagName({0x84});
const std::string k88 = tagName({0x88});
const std::string k61 = tagName({0x61});
const std::string k6F = tagName({0x6F});
const std::string k70 = tagName({0x70});
const std::string kD2 = tagName({0xD2});
const std::string k5F2D = tagName({0x5F, 0x2D});
const std::string k9F11 = tagName({0x9F, 0x11});
const std::string k9F12 = tagName({0x9F, 0x12});
const std::string k9F1A = tagName({0x9F, 0x1A});
const std::string k9F47 = tagName({0x9F, 0x47});
const std::string kBF0C = tagName({0xBF, 0x0C});
const std::string kDF43 = tagName({0xDF, 0x43});
const std::string kDF7E = tagName({0xDF, 0x7E});

// One level of BER-TLV data objects; false when any of them does not read.
struct Object {
    std::string name;
    Bytes value;
};
// Tag::Read is called with the same pos each time, so the loop ends only on its END result (all
// read) or on an error result. Each object's value is copied out.
bool readLevel(const std::uint8_t* data, std::size_t length, std::vector<Object>& out) {
    // Clears the output, so a caller can reuse a vector and a failed read leaves only what was
    // read before the failure.
    out.clear();
    int pos = 0;
    for (;;) {
        std::string name;
        int offset = 0;
        std::uint32_t n = 0;
        const int r = Tag::Read(data, std::uint32_t(length), pos, name, offset, n);
        if (r == TAG_READ_END) return true;
        if (r != TAG_READ_OK) return false;
        out.push_back(Object{name, Bytes(data + offset, data + offset + n)});
    }
}
bool readLevel(const Bytes& b, std::vector<Object>& out) { return readLevel(b.data(), b.size(), out); }

const Object* find(const std::vector<Object>& objects, const std::string& name) {
    for (const Object& o : objects)
        if (o.name == name) return &o;
    return nullptr;
}

// 6F { 84, A5 }: the DF name and the objects of A5; false when the template
// does not read or lacks either.
bool readFci(const Bytes& data, Bytes& dfName, std::vector<Object>& a5) {
    std::vector<Object> top, fci;
    // Only the first top-level object must be 6F; any objects after it are ignored.
    if (!readLevel(data, top) || top.empty() || top[0].name != k6F) return false;
    if (!readLevel(top[0].value, fci)) return false;
    const Object* name = find(fci, k84);
    const Object* proprietary = find(fci, tags::kA5);
    // The DF name must be 5 to 16 bytes long, and A5 must be present and readable.
    if (name == nullptr || name->value.size() < 5 || name->value.size() > 16 || proprietary == nullptr) return false;
    if (!readLevel(proprietary->value, a5)) return false;
    dfName = name->value;
    return true;
}

bool startsWith(const Bytes& b, const Bytes& prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

Bytes valueOf(Tag* t) { return t != nullptr ? t->value : Bytes{}; }
std::uint8_t firstByte(Tag* t) { return t != nullptr && !t->value.empty() ? t->value[0] : 0; }

Tag* configuration(Tag* record) { return record != nullptr ? record->Find(tags::kFF0C) : nullptr; }

// Partial matching: DF7E in the record's kernel configuration, first byte not 0.
bool partialMatching(Tag* record) {
    Tag* cfg = configuration(record);
    return firstByte(cfg != nullptr ? cfg->Find(kDF7E) : nullptr) != 0;
}

Bytes position4(std::uint32_t n) {
    return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

// The configuration records of the installed contact configuration.
std::vector<Tag*> configurationRecords(Tag* root) {
    std::vector<Tag*> out;
    Tag* combinations = root != nullptr ? root->Find(tags::kFF0E) : nullptr;
    if (combinations == nullptr) return out;
    auto range = combinations->children.equal_range(tags::kFF0F);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

bool hasConfirmation(Tag* candidate) { return (firstByte(candidate->Find(tags::k87)) & 0x80) != 0; }

}  // namespace

namespace entry {
namespace contact {

// Accepts the directory's FCI only when its 88 is a single byte from 1 to 10. out is replaced only
// on success, and 9F11 is optional.
bool parsePse(const Bytes& data, Fci& out) {
    std::vector<Object> a5;
    Bytes name;
    if (!readFci(data, name, a5)) return false;
    const Object* sfi = find(a5, k88);
    if (sfi == nullptr || sfi->value.size() != 1 || sfi->value[0] < 1 || sfi->value[0] > 10) return false;
    out = Fci{};
    out.dfName = name;
    out.directorySfi = sfi->value[0];
    if (const Object* table = find(a5, k9F11)) out.codeTable = table->value;
    return true;
}

// Rejects the whole FCI when an 87 is not exactly one byte, when 9F38 appears twice, or when BF0C
// does not read; BF0C's contents are otherwise discarded. A 9F11, 50 or 9F12 of the wrong length
// is simply dropped. out changes only on success.
bool parseAdf(const Bytes& data, Fci& out) {
    std::vector<Object> a5;
    Bytes name;
    if (!readFci(data, name, a5)) return false;
    Fci f;
    f.dfName = name;
    int pdols = 0;
    for (const Object& o : a5) {
        const std::size_t n = o.value.size();
        if (o.name == tags::k87) {
            if (n != 1) return false;
            f.priority = o.value;
        } else if (o.name == tags::k9F38) {
            if (++pdols > 1) return false;
        } else if (o.name == k9F11) {
            if (n == 1) f.codeTable = o.value;
        } else if (o.name == k50) {
            if (n >= 1 && n <= 16) f.label = o.value;
        } else if (o.name == k9F12) {
            if (n >= 1 && n <= 16) f.preferredName = o.value;
        } else if (o.name == kBF0C) {
            std::vector<Object> discretionary;
            if (!readLevel(o.value, discretionary)) return false;
        }
    }
    out = f;
    return true;
}

// A record must be a 70 template. Each 61 inside it yields an entry when it has a 4F of 5 to 16
// bytes and a 50. Entries missing either are skipped, but one unreadable 61 discards every entry
// of the record.
std::vector<DirectoryEntry> parsePseRecord(const Bytes& record) {
    std::vector<DirectoryEntry> entries;
    std::vector<Object> top, inner;
    if (!readLevel(record, top)) return entries;
    if (top.empty() || top[0].name != k70) {
        LX2_DEBUG("PPR-1\n");
        return entries;
    }
    if (!readLevel(top[0].value, inner)) return {};
    for (const Object& o : inner) {
        if (o.name != k61) continue;
        std::vector<Object> fields;
        if (!readLevel(o.value, fields)) {
            LX2_DEBUG("PPR-3\n");
            return {};
        }
        const Object* adf = find(fields, tags::k4F);
        const Object* label = find(fields, k50);
        if (adf == nullptr) {
            LX2_DEBUG("PPR-4\n");
            continue;
        }
        if (label == nullptr) {
            LX2_DEBUG("PPR-5\n");
            continue;
        }
        if (adf->value.size() < 5 || adf->value.size() > 16) continue;  // not an application's name
        DirectoryEntry e;
        e.adf = adf->value;
        e.label = label->value;
        if (const Object* preferred = find(fields, k9F12)) e.preferredName = preferred->value;
        if (const Object* priority = find(fields, tags::k87)) e.priority = priority->value;
        entries.push_back(e);
    }
    return entries;
}

}  // namespace contact
}  // namespace entry

ProcessContactS::ProcessContactS(int id, _PROCESS_MANAGER_INTERFACE* manager) : Process(id, manager) {}

ProcessContactS::~ProcessContactS() { Process::Done(); }

void ProcessContactS::Start() {
    startWith([this] { state_started(); });
}

void ProcessContactS::Reset() {
    Process::Reset();
    state_started();
}

// Returns the process to IDLE with fresh outcome objects: ops_ gets the initial outcome,
// uiRequest_ gets the manager's message hold time (0 when the manager gives none), and errors_
// gets the initial error indication.
void ProcessContactS::state_started() {
    candidates.clear();
    aids_.clear();
    chosen_ = 0;
    // 1 unless a STOP or a blocked card clears it; endApplication reports it in D2.
    endFlag_ = 1;
    // Numbered from 1 in every transaction, with or without a directory.
    recordCounter_ = 1;
    const int hold = manager != nullptr && manager->GetMessageHoldTime != nullptr ? manager->GetMessageHoldTime() : 0;
    ops_ = Tag::Create(tags::kDF8129, records::kInitialOutcome, true);
    uiRequest_ = records::makeUserInterfaceRequest(0xFF, 0xFF, std::uint32_t(hold));
    errors_ = Tag::Create(tags::kDF8115, records::kInitialErrorIndication, true);
    state = IDLE;
}

// Writes the status into the high nibble of DF8129 byte 0 with mask 0xF0; status 2 becomes 0x20.
void ProcessContactS::setStatus(std::uint8_t status) { ops_->PutuInt8(std::uint8_t(status << 4), 0, 0xF0); }

void ProcessContactS::OnSignal(SignalPtr& signal) {
    Tag* args = signal->GetArgs();
    if (args == nullptr) return;
    LX2_DEBUG("state = %d\n", state);
    // Whatever bad card data does, process M gets an outcome.
    try {
        switch (state) {
        case IDLE: state_idle(args); break;
        case WAIT_PSE: state_wpse(args); break;
        case WAIT_PSE_RECORD: state_wpse_rec(args); break;
        case WAIT_AID:
        case WAIT_SELECT_NEXT: state_waid(args); break;
        case WAIT_FINAL: state_wfs(args); break;
        default: break;
        }
    } catch (...) {
        LX2_DEBUG("contact selection failed\n");
        endApplication();
    }
}

// Reports the end of selection to process M with the current endFlag_ in D2 under FF8106, and
// returns to IDLE.
void ProcessContactS::endApplication() {
    setStatus(records::kStatusEnd);
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(Tag::Clone(ops_));
    out->Add(tags::kFF8106, true)->Add(kD2, Bytes{endFlag_}, true);
    LX2_DEBUG("fa = %d", int(endFlag_));
    state = IDLE;
    Send(PROCESS_M, out);
}

void ProcessContactS::state_idle(Tag* args) {
    if (args->TagOf(tagname::STOP)) {
        setStatus(records::kStatusEnd);
        Tag* out = Tag::Create(tagname::OUT, true);
        out->Add(Tag::Clone(ops_));
        out->Add(tags::kFF8106, true)->Add(Tag::Clone(errors_));
        Send(PROCESS_M, out);
        return;
    }
    // FF7E comes from process M for select next and goes straight to finalSelection with the
    // candidates left from this transaction.
    if (args->TagOf(tags::kFF7E)) {
        finalSelection();
        return;
    }
    if (!args->TagOf(tags::kFF7C)) return;
    candidates.clear();
    state = WAIT_PSE;
    // Candidates are cleared only when a new request arrives, so select next can reuse them.
    Send(PROCESS_P, Apdu::MakeSelect(kPseName));
}

void ProcessContactS::state_wpse(Tag* args) {
    if (args->TagOf(tagname::STOP)) {
        LX2_DEBUG("stop\n");
        endFlag_ = 0;
        endApplication();
    } else if (args->TagOf(tagname::L1RSP)) {
        LX2_DEBUG("l1rsp\n");
        endApplication();
    } else if (args->TagOf(tagname::RA)) {
        // A response shorter than two bytes gives sw 0, which falls through to the AID list.
        const std::uint16_t sw = args->value.size() >= 2 ? Apdu::GetSW12(args->value) : 0;
        if (sw == 0x6A81) {
            LX2_DEBUG("Card is blocked\n");
            endFlag_ = 0;
            endApplication();
            return;
        }
        entry::contact::Fci fci;
        // sw == 0x9000 guarantees at least two bytes, so stripping the status word here stays
        // inside the value.
        if (sw == 0x9000 && entry::contact::parsePse(Bytes(args->value.begin(), args->value.end() - 2), fci)) {
            sfi_ = fci.directorySfi;
            recordCounter_ = 1;
            state = WAIT_PSE_RECORD;
            Send(PROCESS_P, Apdu::MakeReadRecord(recordCounter_, sfi_));
            return;
        }
        LX2_DEBUG(sw == 0x9000 ? "Parse Error\n" : "Try Adf\n");
        // Both a non-9000 answer and an FCI that does not parse fall back to selecting configured
        // AIDs.
        tryAdf();
    }
}

void ProcessContactS::state_wpse_rec(Tag* args) {
    if (args->TagOf(tagname::STOP)) {
        endFlag_ = 0;
        endApplication();
        return;
    }
    if (args->TagOf(tagname::L1RSP)) {
        LX2_DEBUG("TRY ADF\n");
        tryAdf();
        return;
    }
    if (!args->TagOf(tagname::RA)) return;
    const std::uint16_t sw = args->value.size() >= 2 ? Apdu::GetSW12(args->value) : 0;
    // 6A83 ends the directory. The AID list is tried only when no entry matched; otherwise
    // candidates go to final selection.
    if (sw == 0x6A83) {
        LX2_DEBUG("End record. No = %d\n", int(candidates.size()));
        if (candidates.empty()) tryAdf();
        else finalSelection();
        return;
    }
    // Any other error status drops the directory and falls back to the AID list.
    if (sw != 0x9000) {
        tryAdf();
        return;
    }
    const auto entries = entry::contact::parsePseRecord(Bytes(args->value.begin(), args->value.end() - 2));
    if (entries.empty()) {
        tryAdf();
        return;
    }
    const std::vector<Tag*> records = configurationRecords(GetCfg());
    for (const auto& e : entries) {
        for (Tag* record : records) {
            Tag* aid = record->Find(tags::k9F06);
            if (aid == nullptr || aid->value.empty()) continue;
            const bool partial = partialMatching(record);
            LX2_DEBUG("partial = %d\n", partial ? 1 : 0);
            // With partial matching (DF7E), the card's ADF only has to start with the configured
            // AID; otherwise it must be equal. One entry can match several configuration records
            // and so yield several candidates.
            if (partial ? !startsWith(e.adf, aid->value) : e.adf != aid->value) continue;
            // The candidate's position is the directory record number it came from.
            insertCandidate(makeCandidate(record, e.adf, recordCounter_, e.label, e.preferredName, Bytes{},
                                          e.priority));
            LX2_DEBUG("RECORD ADDED\n");
        }
    }
    // A record number is one byte: a card still answering after record 255
    // has nothing more to list, and would otherwise be read for ever.
    if (recordCounter_ == 0xFF) {
        if (candidates.empty()) tryAdf();
        else finalSelection();
        return;
    }
    ++recordCounter_;
    Send(PROCESS_P, Apdu::MakeReadRecord(recordCounter_, sfi_));
}

// The AIDs of all configuration records that have 9F06 are tried in ascending `order`. With none
// configured, selection ends.
void ProcessContactS::tryAdf() {
    aids_.clear();
    for (Tag* record : configurationRecords(GetCfg())) {
        if (record->Find(tags::k9F06) == nullptr) continue;
        LX2_DEBUG("REC INDEX = %d\n", int(record->order));
        aids_.push_back(record);
    }
    aids_.sort([](Tag* a, Tag* b) { return a->order < b->order; });
    if (aids_.empty()) {
        endApplication();
        return;
    }
    state = WAIT_AID;
    Send(PROCESS_P, Apdu::MakeSelect(aids_.front()->Find(tags::k9F06)->value));
}

void ProcessContactS::nextAid() {
    // Drops the AID just handled. Once the list is empty, final selection runs with whatever was
    // collected.
    if (!aids_.empty()) aids_.pop_front();
    if (aids_.empty()) {
        finalSelection();
        return;
    }
    state = WAIT_AID;
    Send(PROCESS_P, Apdu::MakeSelect(aids_.front()->Find(tags::k9F06)->value));
}

// Serves the answers to an AID's SELECT (state 3, with its step lines) and
// to SELECT NEXT (state 4, without).
void ProcessContactS::state_waid(Tag* args) {
    const bool select = state == WAIT_AID;
    if (select) LX2_DEBUG("STATE WAID\n");
    if (args->TagOf(tagname::STOP)) {
        endFlag_ = 0;
        endApplication();
        return;
    }
    if (args->TagOf(tagname::L1RSP)) {
        if (select) LX2_DEBUG("L1RSP\n");
        endApplication();
        return;
    }
    if (!args->TagOf(tagname::RA)) return;
    if (select) LX2_DEBUG("RA\n");
    // A response shorter than two bytes gives sw 0 and counts as a failure.
    const std::uint16_t sw = args->value.size() >= 2 ? Apdu::GetSW12(args->value) : 0;
    // Only the first SELECT of an AID treats 6A81 as a blocked card; after SELECT NEXT it just
    // moves on.
    if (state == WAIT_AID && sw == 0x6A81) {
        endFlag_ = 0;
        endApplication();
        return;
    }
    // After SELECT NEXT, only 9000 and 62xx or 63xx answers are looked at; anything else moves to
    // the next AID. A true result from waidCommon means SELECT NEXT was sent and the same AID
    // stays current.
    const bool considered = state == WAIT_AID || sw == 0x9000 || (sw >> 8) == 0x62 || (sw >> 8) == 0x63;
    if (considered && waidCommon(args)) {
        state = WAIT_SELECT_NEXT;
        return;
    }
    nextAid();
}

// Returns true only when it has sent SELECT NEXT. For example, configured A0 00 00 00 01 with
// partial matching and an answer naming A0 00 00 00 01 02 with 9000: the candidate is added and
// SELECT NEXT follows. When the card then answers 6A82, state_waid moves on to the next AID.
bool ProcessContactS::waidCommon(Tag* answer) {
    if (aids_.empty()) return false;
    const std::uint16_t sw = Apdu::GetSW12(answer->value);
    entry::contact::Fci fci;
    // Only 9000 or 6283 with a readable FCI count. A 6283 answer never adds a candidate, but with
    // partial matching it still leads to SELECT NEXT.
    if ((sw != 0x9000 && sw != 0x6283) ||
        !entry::contact::parseAdf(Bytes(answer->value.begin(), answer->value.end() - 2), fci))
        return false;
    Tag* record = aids_.front();
    const Bytes configured = valueOf(record->Find(tags::k9F06));
    auto add = [&] {
        insertCandidate(makeCandidate(record, fci.dfName, recordCounter_, fci.label, fci.preferredName,
                                      fci.codeTable, fci.priority));
        // recordCounter_ gives each candidate found this way the next position.
        ++recordCounter_;
    };
    if (partialMatching(record) && fci.dfName != configured) {
        if (!startsWith(fci.dfName, configured)) {
            LX2_DEBUG("RECORD IS NOT ADDED\n");
            return false;
        }
        if (sw == 0x9000) add();
        Send(PROCESS_P, Apdu::MakeSelectNext(configured));
        return true;
    }
    if (fci.dfName != configured) {
        LX2_DEBUG("RECORD IS NOT ADDED\n");
        return false;
    }
    // An exact match adds the candidate on 9000 and returns false, so the caller moves on to the
    // next AID.
    if (sw == 0x9000) {
        LX2_DEBUG("RECOD ADDED %d \n", int(recordCounter_));
        add();
    }
    return false;
}

// The candidate collects DF7E, the configuration record itself, DF43, the card's ADF as 4F, the
// configured 9F06 and DF42. The optional card fields are added only when non-empty.
Tag* ProcessContactS::makeCandidate(Tag* record, const Bytes& adf, std::uint32_t position, const Bytes& label,
                                    const Bytes& preferredName, const Bytes& codeTable, const Bytes& priority) {
    Tag* candidate = Tag::Create(tags::kBF2E, true);
    Tag* cfg = configuration(record);
    if (Tag* asi = cfg != nullptr ? cfg->Find(kDF7E) : nullptr) candidate->Add(asi);
    candidate->Add(record);
    if (Tag* indicator = record->Find(kDF43)) candidate->Add(indicator);
    candidate->Add(tags::k4F, adf, true);
    if (Tag* aid = record->Find(tags::k9F06)) candidate->Add(aid);
    // DF42 is the position as four big-endian bytes: 3 gives 00 00 00 03.
    candidate->Add(tags::kDF42, position4(position), true);
    if (!preferredName.empty()) candidate->Add(k9F12, preferredName, true);
    if (!label.empty()) candidate->Add(k50, label, true);
    if (!codeTable.empty()) candidate->Add(k9F11, codeTable, true);
    if (!priority.empty()) candidate->Add(tags::k87, priority, true);
    return candidate;
}

void ProcessContactS::insertCandidate(Tag* candidate) {
    const auto key = records::candidateRank(candidate);
    // upper_bound keeps candidates of equal rank in the order they were found.
    auto it = std::upper_bound(candidates.begin(), candidates.end(), key,
                               [](const std::pair<int, std::uint32_t>& k, Tag* c) { return k < records::candidateRank(c); });
    candidates.insert(it, candidate);
}

// When any candidate's configuration record has a 9F06 starting with kMirRid and a configuration
// 9F1A equal to kRussia, every candidate whose record AID does not start with kMirRid is removed.
// Candidates without an FF0F or 9F06 are kept.
void ProcessContactS::filterMirCandidates() {
    LX2_DEBUG("fmc 0\n");
    bool russianMir = false;
    for (Tag* c : candidates) {
        LX2_DEBUG("fmc 1\n");
        Tag* record = c->Find(tags::kFF0F);
        if (record == nullptr) {
            LX2_DEBUG("fmc 2\n");
            continue;
        }
        Tag* aid = record->Find(tags::k9F06);
        if (aid == nullptr || !startsWith(aid->value, kMirRid)) {
            LX2_DEBUG("fmc 3\n");
            continue;
        }
        Tag* cfg = configuration(record);
        if (cfg == nullptr) {
            LX2_DEBUG("fmc 4\n");
            continue;
        }
        Tag* country = cfg->Find(k9F1A);
        if (country == nullptr || country->value != kRussia) {
            LX2_DEBUG("fmc 5\n");
            continue;
        }
        LX2_DEBUG("fmc 6\n");
        russianMir = true;
        break;
    }
    if (!russianMir) {
        LX2_DEBUG("fmc 7\n");
        return;
    }
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [](Tag* c) {
                                        Tag* record = c->Find(tags::kFF0F);
                                        Tag* aid = record != nullptr ? record->Find(tags::k9F06) : nullptr;
                                        if (aid == nullptr || startsWith(aid->value, kMirRid)) {
                                            LX2_DEBUG("fmc 8\n");
                                            return false;
                                        }
                                        LX2_DEBUG("fmc 9\n");
                                        return true;
                                    }),
                     candidates.end());
    LX2_DEBUG("fmc 10\n");
}

void ProcessContactS::finalSelection() {
    filterMirCandidates();
    if (candidates.empty()) {
        endApplication();
        return;
    }
    Tag* cfg = configuration(candidates.front()->Find(tags::kFF0F));
    // Automatic selection is read from DF43 bit 0x02 of the first candidate's configuration only.
    const bool automatic = (firstByte(cfg != nullptr ? cfg->Find(kDF43) : nullptr) & 0x02) != 0;
    LX2_DEBUG("Autoselect = %d\n", automatic ? 1 : 0);
    // The cardholder sees 9F12, 9F11, 50 and 4F of each candidate.
    auto choice = [this](std::size_t count) {
        std::list<Tag*> entries;
        for (std::size_t i = 0; i < count; ++i) {
            Tag* e = Tag::Create(k9F47, true);
            for (const std::string& name : {k9F12, k9F11, k50, tags::k4F})
                if (Tag* t = candidates[i]->Find(name)) e->Add(t);
            entries.push_back(e);
        }
        return entry::HostCalls::SelectAID(1, entries);
    };
    // position is 1-based; 0 means nothing was chosen.
    std::size_t position = 0;
    if (candidates.size() == 1) {
        position = 1;
        // A single candidate is taken unless its 87 has 0x80 and selection is not automatic. In
        // that case the cardholder must answer 1, and any other answer ends selection.
        if (hasConfirmation(candidates.front()) && !automatic && choice(1) != 1) position = 0;
    } else {
        LX2_DEBUG("Multiple applications found = %d\n", int(candidates.size()));
        if (automatic) {
            // Automatic mode takes the first candidate whose 87 lacks 0x80: with [needs
            // confirmation, needs confirmation, no confirmation] the loop gives 3. If all of them
            // need confirmation, position becomes size + 1 and is then cleared to 0.
            position = 1;
            for (Tag* c : candidates) {
                if (!hasConfirmation(c)) break;
                ++position;
            }
        } else {
            const int answer = choice(candidates.size());
            position = answer > 0 ? std::size_t(answer) : 0;
        }
        // A cardholder answer of 0 or less, or beyond the list, ends selection.
        if (position > candidates.size()) position = 0;
        LX2_DEBUG("Selected Appliction = %d\n", int(position));
    }
    if (position == 0) {
        endApplication();
        return;
    }
    chosen_ = position;
    state = WAIT_FINAL;
    // chosen_ tells state_wfs which candidate this SELECT belongs to.
    Send(PROCESS_P, Apdu::MakeSelect(valueOf(candidates[position - 1]->Find(tags::k4F))));
}

void ProcessContactS::state_wfs(Tag* args) {
    if (args->TagOf(tagname::STOP)) {
        endFlag_ = 0;
        endApplication();
        return;
    }
    if (args->TagOf(tagname::L1RSP)) {
        endApplication();
        return;
    }
    if (!args->TagOf(tagname::RA)) return;
    // Guards against an answer arriving without a valid earlier choice.
    if (chosen_ == 0 || chosen_ > candidates.size()) {
        endApplication();
        return;
    }
    Tag* candidate = candidates[chosen_ - 1];
    // The chosen candidate is removed before the answer is checked. A failed final SELECT then
    // reruns finalSelection without it, and select next after a success cannot pick it again.
    candidates.erase(candidates.begin() + std::ptrdiff_t(chosen_ - 1));
    const std::uint16_t sw = args->value.size() >= 2 ? Apdu::GetSW12(args->value) : 0;
    Tag* fci = sw == 0x9000 ? Tag::ReadFci(args->value) : nullptr;
    // A non-9000 answer, or an FCI with no objects, counts as failure.
    if (fci == nullptr || fci->children.empty()) {
        finalSelection();
        return;
    }
    setStatus(records::kStatusApproved);
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(Tag::Clone(ops_));
    out->Add(fci);
    out->Add(candidate);
    out->Add(tags::kFF8106, true)->Add(Tag::Clone(errors_));
    // DF812F reports the final SELECT's status word, always 9000 on this path.
    out->Add(tags::kDF812F, Bytes{0x90, 0x00}, true);
    // Back to IDLE with the remaining candidates kept for a later FF7E.
    state = IDLE;
    Send(PROCESS_M, out);
}
