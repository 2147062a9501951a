/*
 * Contactless application selection: a start request sends SELECT PPSE to process P, the card's
 * directory entries are matched against the configured combinations into a ranked candidate list,
 * and candidates are selected one by one until the card answers one with an accepted kernel id.
 * Each result goes to process M as an OUT tag built from the ops (DF8129), errors (DF8115) and
 * uiRequest records, which state_started creates and resetRecords rewinds for each request. The
 * state moves from IDLE to WAIT_PPSE to WAIT_AID, and goes back to IDLE whenever an outcome is
 * sent. A second-tap request (FF6A) goes straight to WAIT_AID_SECOND_TAP with its own ADF, and a
 * next request (FF7E) resumes from the remaining candidates without reading the directory again.
 */
#include "process_s.h"

#include <algorithm>
#include <map>

#include <kernel_core/apdu.h>
#include <kernel_core/function_tables.h>
#include <kernel_core/logging.h>

#include "records.h"

namespace tags = entry::tags;
namespace records = entry::records;
typedef std::vector<std::uint8_t> Bytes;

const Bytes amex_aid = {0xA0, 0x00, 0x00, 0x00, 0x25};
const Bytes disc_aid = {0xA0, 0x00, 0x00, 0x01, 0x52};
const Bytes jacb_aid = {0xA0, 0x00, 0x00, 0x00, 0x65};
const Bytes mcrd_aid = {0xA0, 0x00, 0x00, 0x00, 0x04};
const Bytes maes_aid = {0xB0, 0x12, 0x34, 0x56, 0x78};
const Bytes upay_aid = {0xA0, 0x00, 0x00, 0x03, 0x33};
const Bytes visa_aid = {0xA0, 0x00, 0x00, 0x00, 0x03};
const Bytes mir_aid = {0xA0, 0x00, 0x00, 0x06, 0x58};
const Bytes vis2_aid = {0xA0, 0x00, 0x00, 0x00, 0x90};
const Bytes vis3_aid = {0xA0, 0x00, 0x00, 0x99, 0x99};
const Bytes gmt_aid = {0xA0, 0x00, 0x00, 0x03, 0x41};

namespace {

const Bytes kSw9000 = {0x90, 0x00};

// False for a null tag or for a value shorter than the prefix, so a truncated AID never matches.
bool startsWith(Tag* t, const Bytes& prefix) {
    return t != nullptr && t->value.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), t->value.begin());
}

// Gives 0 for a null or empty tag; a request without 9C therefore selects for transaction type 0.
std::uint8_t firstByte(Tag* t) { return t != nullptr && !t->value.empty() ? t->value[0] : 0; }

}  // namespace

// Any of the three prefixes counts, and the AID may carry a suffix after it.
bool is_visa_aid(Tag* aid) { return startsWith(aid, visa_aid) || startsWith(aid, vis2_aid) || startsWith(aid, vis3_aid); }

// Selection computes and signals: the card's process may run it.
ProcessS::ProcessS(int id, _PROCESS_MANAGER_INTERFACE* manager) : Process(id, manager) { RunOnLentWorker(); }

ProcessS::~ProcessS() { Process::Done(); }

void ProcessS::Start() {
    startWith([this] { state_started(); });
}

// Builds fresh records after the base reset, so no candidate or error byte carries over into the
// next transaction.
void ProcessS::Reset() {
    Process::Reset();
    state_started();
}

// Drops every candidate and the current one, and creates new ops, uiRequest and errors tags from
// the records' initial values; runs at start and on every reset.
void ProcessS::state_started() {
    candidates.clear();
    current = nullptr;
    ops = Tag::Create(tags::kDF8129, records::kInitialOutcome, true);
    uiRequest = records::makeUserInterfaceRequest(0xFF, 0xFF, 19);
    errors = Tag::Create(tags::kDF8115, records::kInitialErrorIndication, true);
    state = IDLE;
    LX2_DEBUG("s:state_started\n");
}

// An outcome to process M whose status is not approved also sets LED 5 and calls beep(false), each
// only when that callback is supplied; every signal then goes on to the base Send.
void ProcessS::Send(int slot, Tag* tag) {
    if (slot == PROCESS_M && tag != nullptr && tag->TagOf(tagname::OUT)) {
        Tag* o = tag->Find(tags::kDF8129);
        if (records::outcomeStatus(o) != records::kStatusApproved) {
            if (contactless_api.setled != nullptr) contactless_api.setled(5);
            if (contactless_api.beep != nullptr) contactless_api.beep(false);
        }
    }
    Process::Send(slot, tag);
}

void ProcessS::OnSignal(SignalPtr& signal) {
    Tag* args = signal->GetArgs();
    if (args == nullptr) return;
    LX2_DEBUG("state = %d\n", state);
    // A fault while handling card or request data ends selection with an
    // outcome instead of leaving process M waiting.
    try {
        switch (state) {
        case IDLE: state_idle(args); break;
        case WAIT_PPSE: state_wppse(args); break;
        case WAIT_AID:
        case WAIT_AID_SECOND_TAP: state_waid(args); break;
        default: break;
        }
    } catch (...) {
        LX2_DEBUG("selection failed\n");
        // Marks error byte 2 with 0x02, as a STOP does, and sends no UI request, so process M
        // still receives an outcome.
        setStatus(records::kStatusEnd);
        errors->value[2] = 0x02;
        sendOutcome(false);
    }
}

// The status goes into the high nibble of DF8129 byte 0 under mask 0xF0, so status 2 is written as
// 0x20; setStart does the same with byte 1.
void ProcessS::setStatus(std::uint8_t status) { ops->PutuInt8(static_cast<std::uint8_t>(status << 4), 0, 0xF0); }
void ProcessS::setStart(std::uint8_t start) { ops->PutuInt8(static_cast<std::uint8_t>(start << 4), 1, 0xF0); }

// Rewinds status, start, UI request and error indication before each start or next request; the
// candidate list is left as it is.
void ProcessS::resetRecords() {
    setStatus(records::kStatusNotApplicable);
    setStart(records::kStartNotApplicable);
    uiRequest = records::makeUserInterfaceRequest(0xFF, 0xFF, 19);
    errors->value = records::kInitialErrorIndication;
}

// Returns to IDLE before sending, so the next signal is handled as a new request.
void ProcessS::sendOutcome(bool withUi) {
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(Tag::Clone(ops));
    Tag* discretionary = out->Add(tags::kFF8106, true);
    discretionary->Add(Tag::Clone(errors));
    if (withUi) out->Add(Tag::Clone(uiRequest));
    state = IDLE;
    Send(PROCESS_M, out);
}

// Ends selection with message 0x1C. The level 2 error goes into error byte 1 and 0x1C into byte 5,
// bit 0x80 of DF8129 byte 4 is set, and the outcome carries the UI request.
void ProcessS::endWithMessage1C(std::uint8_t level2Error) {
    errors->value[1] = level2Error;
    setStatus(records::kStatusEnd);
    uiRequest = records::makeUserInterfaceRequest(0x1C, 0x00, 19);
    errors->value[5] = 0x1C;
    ops->value[4] |= 0x80;
    sendOutcome(true);
}

// Keeps candidates sorted ascending by candidateRank. upper_bound places a new candidate after
// those of equal rank, so ties keep their directory and configuration order, and the front
// candidate is tried first.
void ProcessS::insertCandidate(Tag* candidate) {
    const auto key = records::candidateRank(candidate);
    auto it = std::upper_bound(candidates.begin(), candidates.end(), key,
                               [](const std::pair<int, std::uint32_t>& k, Tag* c) { return k < records::candidateRank(c); });
    candidates.insert(it, candidate);
}

// Drops every remaining candidate whose ADF (4F) equals this one's; a candidate without 4F removes
// nothing.
void ProcessS::removeSameAdf(Tag* candidate) {
    Tag* adf = candidate->Find(tags::k4F);
    if (adf == nullptr) return;
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [adf](Tag* c) {
                                        Tag* other = c->Find(tags::k4F);
                                        return other != nullptr && other->Equals(adf);
                                    }),
                     candidates.end());
}

// A candidate without 4F produces a SELECT with an empty name.
void ProcessS::selectCurrent() {
    state = WAIT_AID;
    Tag* adf = current->Find(tags::k4F);
    Send(PROCESS_P, Apdu::MakeSelect(adf != nullptr ? adf->value : Bytes{}));
}

// An empty list ends with message 0x1C and level 2 error 0x0A. Otherwise the front candidate is
// taken off the list before it is selected, so it is never tried twice.
void ProcessS::selectNextOrEnd() {
    if (candidates.empty()) {
        current = nullptr;
        endWithMessage1C(0x0A);
        return;
    }
    current = candidates.front();
    candidates.erase(candidates.begin());
    selectCurrent();
}

void ProcessS::state_idle(Tag* args) {
    LX2_DEBUG("s:state_idle\n");
    if (args->TagOf(tagname::STOP)) {
        setStatus(records::kStatusEnd);
        sendOutcome(false);
        return;
    }
    // A second tap selects the ADF given in the request rather than one from a directory, and
    // keeps the request's BF2E as current for the approved outcome.
    if (args->TagOf(tags::kFF6A)) {
        current = args->Find(tags::kBF2E);
        setStatus(records::kStatusNotApplicable);
        setStart(records::kStartNotApplicable);
        uiRequest = records::makeUserInterfaceRequest(0xFF, 0xFF, 19);
        errors->value = records::kInitialErrorIndication;
        LX2_DEBUG("IUP-1\n");
        Tag* adf = args->Find(tags::k4F);
        if (current == nullptr || adf == nullptr) {
            // A second-tap request without its candidate cannot be selected.
            endWithMessage1C(0x0A);
            return;
        }
        state = WAIT_AID_SECOND_TAP;
        Send(PROCESS_P, Apdu::MakeSelect(adf->value));
        LX2_DEBUG("EXIT_STATE_IDLE\n");
        return;
    }
    // FF7C or FF7D starts a new selection and FF7E moves on to the next candidate; in IDLE any
    // other tag is ignored.
    const bool start = args->TagOf(tags::kFF7C) || args->TagOf(tags::kFF7D);
    const bool next = args->TagOf(tags::kFF7E);
    if (!start && !next) return;
    // On a next request, a current candidate that holds 9F45 takes every other candidate with the
    // same ADF out with it.
    if (next && current != nullptr && current->IsPresent(tags::k9F45)) removeSameAdf(current);
    current = nullptr;
    resetRecords();
    if (start) {
        LX2_DEBUG("S51.5\n");
        candidates.clear();
        // Kept so that each combination's 9C can be matched during final selection.
        transactionType = firstByte(args->Find(tags::k9C));
        state = WAIT_PPSE;
        Send(PROCESS_P, Apdu::MakeSelectPpse());
        return;
    }
    if (candidates.empty()) {
        LX2_DEBUG("S51.11\n");
    } else {
        LX2_DEBUG("S51.9-10\n");
    }
    selectNextOrEnd();
}

void ProcessS::state_wppse(Tag* args) {
    if (args->TagOf(tagname::STOP)) {
        setStatus(records::kStatusEnd);
        errors->value[2] = 0x02;
        sendOutcome(false);
    } else if (args->TagOf(tagname::L1RSP)) {
        LX2_DEBUG("state_wppse (l1rsp)\n");
        setStatus(records::kStatusTryAgain);
        setStart(records::kStartB);
        // The first byte of the level 1 response goes into error byte 0, and the outcome asks for
        // a restart at B.
        errors->value[0] = firstByte(args);
        sendOutcome(false);
    } else if (args->TagOf(tagname::RA)) {
        // A response shorter than two bytes counts as status 0 and ends like any status other than
        // 9000.
        const std::uint16_t sw = args->value.size() >= 2 ? Apdu::GetSW12(args->value) : 0;
        LX2_DEBUG("state_wppse (ra) sw12 = %04X\n", sw);
        if (sw == 0x9000) {
            Tag* categories = nullptr;
            Tag* sdol = nullptr;
            // The categories and SDOL read here are only logged.
            const std::list<Tag*> entries = Tag::ReadDirectoryEntries(args->value, categories, sdol);
            LX2_DEBUG("Terminal category (ep3) %02X\n", firstCombinationCategory());
            LX2_DEBUG("Request transit = %d, sdol = %d\n", categories != nullptr ? 1 : 0,
                                   sdol != nullptr ? 1 : 0);
            doFinalSelection(entries);
        } else {
            errors->value[1] = 0x03;
            // The status words go into error bytes 3 and 4; for example, 6A82 gives 0x6A and 0x82.
            errors->value[3] = static_cast<std::uint8_t>(sw >> 8);
            errors->value[4] = static_cast<std::uint8_t>(sw);
            endWithMessage1C(0x03);
        }
    }
}

// Used only for logging: the terminal category from the first FF0F combination's FF0C, or 0 when
// any level is missing.
int ProcessS::firstCombinationCategory() {
    Tag* root = GetCfg();
    Tag* combinations = root != nullptr ? root->Find(tags::kFF0E) : nullptr;
    Tag* first = combinations != nullptr ? combinations->Find(tags::kFF0F) : nullptr;
    Tag* cfg = first != nullptr ? first->Find(tags::kFF0C) : nullptr;
    return cfg != nullptr ? Tag::getTerminalCategory(cfg->Find(tags::k8B)) : 0;
}

void ProcessS::doFinalSelection(const std::list<Tag*>& entries) {
    if (entries.empty()) {
        LX2_DEBUG("S52.11\n");
        endWithMessage1C(0x04);
        return;
    }
    LX2_DEBUG("B:3.3.2.5\n");
    Tag* root = GetCfg();
    Tag* combinations = root != nullptr ? root->Find(tags::kFF0E) : nullptr;
    std::map<Bytes, Bytes> ridMap;
    if (combinations != nullptr) {
        LX2_DEBUG("kernel mapping\n");
        for (auto& kv : combinations->children) {
            Tag* aid = kv.second->Find(tags::k9F06);
            Tag* kid = kv.second->Find(tags::k9F2A);
            if (aid == nullptr || kid == nullptr) continue;
            // Maps the first five bytes of each configured AID (fewer if it is shorter) to that
            // combination's kernel id, and emplace keeps the first id seen for a RID. The map is
            // used only when an entry carries no kernel id.
            const Bytes rid(aid->value.begin(), aid->value.begin() + std::min<std::size_t>(5, aid->value.size()));
            if (ridMap.emplace(rid, kid->value).second) {
                LX2_DEBUG_HEX("aid", rid.data(), static_cast<unsigned>(rid.size()));
                LX2_DEBUG_HEX("kid", kid->value.data(), static_cast<unsigned>(kid->value.size()));
            }
        }
    }
    int config = 0;
    if (combinations != nullptr) {
        for (auto& kv : combinations->children) {
            LX2_DEBUG("Config %d\n", config);
            ++config;
            Tag* comb = kv.second;
            // config counts every child for the log, but only FF0F combinations are matched.
            if (kv.first != tags::kFF0F || comb == nullptr) continue;
            Tag* eppi = comb->Find(tags::kDF14);
            if (eppi == nullptr) {
                LX2_DEBUG("eppi is null\n");
            } else if (firstByte(eppi) & 0x02) {
                Tag* cfg = comb->Find(tags::kFF0C);
                const int category = cfg != nullptr ? Tag::getTerminalCategory(cfg->Find(tags::k8B)) : 0;
                LX2_DEBUG("Terminal category (ep) %02X\n", category);
                if (category == 1) continue;
                Tag* drls = comb->Find(tags::kFF37);
                bool allowedSet = false;
                if (drls != nullptr) {
                    for (auto& d : drls->children) {
                        Tag* ind = d.second->Find(tags::kDF14);
                        if (ind != nullptr && !(firstByte(ind) & 0x02)) allowedSet = true;
                    }
                }
                if (!allowedSet) continue;
            }
            LX2_DEBUG("START SELECTION\n");
            Tag* type = comb->Find(tags::k9C);
            Tag* aid = comb->Find(tags::k9F06);
            Tag* kid = comb->Find(tags::k9F2A);
            int position = 0;
            for (Tag* entry : entries) {
                // position counts every entry, matched or not, so DF42 holds the entry's index in
                // directory order.
                const int here = position++;
                LX2_DEBUG("tt = %02X, ttx = %02X\n", firstByte(type), transactionType);
                if (type == nullptr || type->value.empty() || type->value[0] != transactionType) continue;
                LX2_DEBUG("Entry %d\n", here);
                Tag* adf = entry->Find(tags::k4F);
                if (aid == nullptr || adf == nullptr) continue;
                LX2_DEBUG("MATCH\n");
                const std::size_t al = aid->value.size(), fl = adf->value.size();
                // Both AIDs must be 5 to 16 bytes long and the ADF must begin with the configured
                // AID, so one configured AID matches longer ADFs. This also keeps the five-byte
                // RID lookup below inside the ADF.
                if (al < 5 || al > 16 || fl < 5 || fl > 16 || !adf->StartWith(aid->value)) continue;
                LX2_DEBUG("MATCH-1\n");
                Bytes requested;
                Tag* entryKid = entry->Find(tags::k9F2A);
                const bool mastercard = startsWith(adf, mcrd_aid) || startsWith(adf, maes_aid);
                // A Visa ADF always requests kernel 3, whatever kernel id the entry gives.
                if (is_visa_aid(adf)) {
                    requested = {0x03};
                } else if (entryKid != nullptr && !entryKid->value.empty()) {
                    const std::uint8_t b1 = entryKid->value[0];
                    LX2_DEBUG("MATCH-2\n");
                    LX2_DEBUG("b1 = %d\n", b1);
                    // Bit 0x40 is ignored, so 0x42 requests kernel 2 and 0x43 kernel 3. 0x00
                    // requests kernel 2 only for the two Mastercard prefixes, and only the exact
                    // value 81 06 43 maps to 0xFD. Any other id leaves requested empty and the
                    // entry unmatched.
                    const std::uint8_t v = b1 & 0xBF;
                    if (v == 0x02) requested = {0x02};
                    else if (v == 0x03) requested = {0x03};
                    else if (v == 0x00 && mastercard) requested = {0x02};
                    else if (b1 == 0x81 && entryKid->value == Bytes{0x81, 0x06, 0x43}) requested = {0xFD};
                } else {
                    LX2_DEBUG("NO KID\n");
                    if (mastercard) requested = {0x02};
                    else if (startsWith(adf, mir_aid)) requested = {0xFD};
                    else {
                        auto it = ridMap.find(Bytes(adf->value.begin(), adf->value.begin() + 5));
                        if (it != ridMap.end()) requested = it->second;
                    }
                    LX2_DEBUG_HEX("XKID", requested.data(), static_cast<unsigned>(requested.size()));
                }
                // The combination's own 9F2A must equal the requested id byte for byte.
                if (kid == nullptr || requested.empty() || kid->value != requested) continue;
                LX2_DEBUG("MATCH-3\n");
                // Makes one candidate for each matching pair of combination and entry, so one
                // entry can give several. It holds the combination and its 9F06 themselves, the
                // entry's ADF, the kernel id, and the position as four big-endian bytes (3 gives
                // 00 00 00 03). It also holds 87 and 9F29 when the entry has them.
                Tag* candidate = Tag::Create(tags::kBF2E, true);
                candidate->Add(comb);
                candidate->Add(Tag::Clone(adf));
                candidate->Add(aid);
                candidate->Add(Tag::Clone(kid));
                candidate->Add(tags::kDF42, Bytes{static_cast<std::uint8_t>(here >> 24), static_cast<std::uint8_t>(here >> 16),
                                                  static_cast<std::uint8_t>(here >> 8), static_cast<std::uint8_t>(here)},
                               true);
                if (Tag* api = entry->Find(tags::k87)) candidate->Add(Tag::Clone(api));
                if (Tag* ext = entry->Find(tags::k9F29)) candidate->Add(Tag::Clone(ext));
                insertCandidate(candidate);
                LX2_DEBUG("RECORD\n");
            }
        }
    }
    selectNextOrEnd();
}

void ProcessS::state_waid(Tag* args) {
    LX2_DEBUG("state_waid\n");
    if (args->TagOf(tagname::STOP)) {
        setStatus(records::kStatusEnd);
        errors->value[2] = 0x02;
        sendOutcome(false);
        return;
    }
    if (args->TagOf(tagname::L1RSP)) {
        setStatus(records::kStatusTryAgain);
        setStart(records::kStartB);
        errors->value[0] = firstByte(args);
        sendOutcome(false);
        return;
    }
    if (!args->TagOf(tagname::RA)) return;
    const std::uint16_t sw = args->value.size() >= 2 ? Apdu::GetSW12(args->value) : 0;
    // A second tap is approved on 9000 without checking the kernel id. Any other status asks for a
    // restart at B, with the status words in error bytes 3 and 4.
    if (state == WAIT_AID_SECOND_TAP) {
        LX2_DEBUG("IUP-2\n");
        if (sw == 0x9000) {
            setStatus(records::kStatusApproved);
            Tag* out = Tag::Create(tagname::OUT, true);
            out->Add(Tag::Clone(ops));
            out->Add(tags::kFF8106, true)->Add(Tag::Clone(errors));
            out->Add(tags::kDF812F, kSw9000, true);
            out->Add(Tag::ReadFci(args->value));
            out->Add(current);
            state = IDLE;
            Send(PROCESS_M, out);
        } else {
            setStatus(records::kStatusTryAgain);
            setStart(records::kStartB);
            errors->value[1] = 0x03;
            errors->value[3] = static_cast<std::uint8_t>(sw >> 8);
            errors->value[4] = static_cast<std::uint8_t>(sw);
            sendOutcome(false);
        }
        return;
    }
    // visa is decided here, before the kernel id may be rewritten below.
    Tag* kid = current->Find(tags::k9F2A);
    const bool visa = kid != nullptr && kid->value == Bytes{0x03} && is_visa_aid(current->Find(tags::k9F06));
    if (sw == 0x9000) {
        Tag* fci = Tag::ReadFci(args->value);
        if (visa && fci != nullptr && !fci->children.empty()) {
            LX2_DEBUG("B:3.3.3.6\n");
            bool ttqRequested = false;
            Tag* a5 = fci->Find(tags::kA5);
            Tag* pdol = a5 != nullptr ? a5->Find(tags::k9F38) : nullptr;
            if (pdol != nullptr) {
                for (Tag* t : Tag::ParseDOL(pdol->value)) {
                    if (t != nullptr && t->GetName() == tags::k9F66) ttqRequested = true;
                }
            }
            // A Visa card whose PDOL does not ask for 9F66 has its candidate's kernel id set to
            // 0x01. That id is outside the accepted set, so the card falls through to the next
            // candidate.
            if (!ttqRequested) kid->value = {0x01};
        }
        const std::uint8_t id = firstByte(kid);
        // Only kernel ids 02, 03, 07, FC and FD give an approved outcome carrying the FCI and the
        // candidate.
        if (id == 0x02 || id == 0x03 || id == 0x07 || id == 0xFC || id == 0xFD) {
            setStatus(records::kStatusApproved);
            Tag* out = Tag::Create(tagname::OUT, true);
            out->Add(Tag::Clone(ops));
            out->Add(fci);
            out->Add(current);
            out->Add(tags::kFF8106, true)->Add(Tag::Clone(errors));
            out->Add(tags::kDF812F, kSw9000, true);
            state = IDLE;
            Send(PROCESS_M, out);
            return;
        }
    }
    // A rejected Visa candidate also drops the other candidates with its ADF. Then the next
    // candidate is selected, or selection ends with error 0x0A when none is left.
    if (visa) removeSameAdf(current);
    selectNextOrEnd();
}
