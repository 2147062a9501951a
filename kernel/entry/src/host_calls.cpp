/*
 * Bridges the entry processes to the host's terminal function table: each call checks its
 * `terminal_api` entry, builds the request bytes the host expects, and turns the host's answer
 * into a `Tag` for the caller. Online messages send TLVs and parse the answer as an authorization
 * response. PIN and language calls wrap their results in DF7C and DF7E tags. `DataExchange` splits
 * one DEK answer into DET signals for the kernel. `SelectAID` packs up to `kMaxCandidates`
 * candidates into a fixed-offset record, and the host answers with the chosen index.
 */
#include "host_calls.h"

#include <algorithm>

#include <kernel_core/function_tables.h>
#include <kernel_core/logging.h>

#include "records.h"

namespace entry {

namespace {

typedef std::vector<std::uint8_t> Bytes;

const std::string kDF7C = tagName({0xDF, 0x7C});
const std::string kDF7E = tagName({0xDF, 0x7E});
const std::string kFF8104 = tagName({0xFF, 0x81, 0x04});
const std::string kDF8106 = tagName({0xDF, 0x81, 0x06});
const std::string k50 = tagName({0x50});
const std::string k9F12 = tagName({0x9F, 0x12});
const std::string k9F11 = tagName({0x9F, 0x11});

// Appends the complete TLV encoding of `t`. A missing child adds nothing, so optional parts of a
// request can be passed in without checks.
void appendTlv(Bytes& out, Tag* t) {
    if (t == nullptr) return;
    const Bytes b = t->GetTLV();
    out.insert(out.end(), b.begin(), b.end());
}

Tag* parseContact(const Bytes& answer) {
    return Tag::ParseAuthorizationResponseContact(answer.data(), static_cast<int>(answer.size()));
}

// Shared by the advice, reversal, referral and batch calls. It returns null when the entry or the
// tag is missing. Otherwise it sends the tag's TLV and parses the answer as a contact
// authorization response, whichever interface is in use.
Tag* plainCall(Bytes (*entry)(const Bytes&), Tag* tag) {
    if (entry == nullptr || tag == nullptr) return nullptr;
    return parseContact(entry(tag->GetTLV()));
}

Tag* pinResult(std::uint8_t code) { return Tag::Create(kDF7C, Bytes{code}, true); }

// Writes a length byte at `lengthAt` and the value at `valueAt`, truncated to `room`. For example,
// a 40-byte label with room 32 stores length 32 and the first 32 bytes. The caller must make sure
// `valueAt + room` lies inside the record.
void putField(Bytes& record, std::size_t lengthAt, std::size_t valueAt, std::size_t room, const Bytes& value) {
    const std::size_t n = std::min(room, value.size());
    record[lengthAt] = static_cast<std::uint8_t>(n);
    std::copy_n(value.begin(), n, record.begin() + static_cast<std::ptrdiff_t>(valueAt));
}

}  // namespace

Tag* HostCalls::Authorization(Tag* outcome, bool contact) {
    if (terminal_api.onlinerequest == nullptr || outcome == nullptr) return nullptr;
    Bytes request;
    // The request is the FF8105 TLV followed by the FF8106 TLV. If either is absent from the
    // outcome, it is left out.
    appendTlv(request, outcome->Find(tags::kFF8105));
    appendTlv(request, outcome->Find(tags::kFF8106));
    const Bytes answer = terminal_api.onlinerequest(request);
    // The same answer bytes go to the contact parser or the contactless parser, depending on the
    // interface flag.
    if (contact) return parseContact(answer);
    return Tag::ParseAuthorizationResponseContactless(answer.data(), static_cast<int>(answer.size()));
}

Tag* HostCalls::Advice(Tag* tag) { return plainCall(terminal_api.advice, tag); }
Tag* HostCalls::Reversal(Tag* tag) { return plainCall(terminal_api.reversal, tag); }
Tag* HostCalls::Referral(Tag* tag) { return plainCall(terminal_api.referral, tag); }
Tag* HostCalls::Batch(Tag* tag) { return plainCall(terminal_api.batch, tag); }

void HostCalls::DataExchange(Tag* dek, const std::function<void(Tag*)>& toKernel) {
    const Bytes answer = Dek(dek);
    LX2_DEBUG_TLV("det: ", answer.data(), answer.size());
    if (answer.empty()) {
        toKernel(Tag::Create(tagname::TIMEOUT, true));
        return;
    }
    LX2_DEBUG("DEK COUNT\n");
    // `res` holds the last read status. It decides below between TIMEOUT, an empty DET, or nothing
    // more.
    int pos = 0, sent = 0, res = TAG_READ_OK;
    for (;;) {
        std::string name;
        int valueOffset = 0;
        std::uint32_t valueLen = 0;
        res = Tag::Read(answer.data(), std::uint32_t(answer.size()), pos, name, valueOffset, valueLen);
        LX2_DEBUG("PARSE = %d\n", res);
        if (res != TAG_READ_OK) break;
        // Each data object's value, not its TLV, becomes the body of one DET signal. A DET that
        // cannot be created stops the loop as if the answer were malformed.
        Tag* det = Tag::Create(tagname::DET, answer.data() + valueOffset, valueLen, true);
        if (det == nullptr) {
            res = TAG_READ_MALFORMED;
            break;
        }
        LX2_DEBUG("DEKSENT\n");
        toKernel(det);
        ++sent;
    }
    // Only a clean end of data counts as success. For example, an answer with two objects and then
    // garbage gives the kernel two DETs followed by a TIMEOUT. Two objects and a proper end give
    // just the two DETs.
    if (res != TAG_READ_END) {
        LX2_DEBUG("res != PE %d\n", res);
        toKernel(Tag::Create(tagname::TIMEOUT, true));
    } else if (sent == 0) {
        LX2_DEBUG("EMPTY DET dcount = %d\n", sent);
        toKernel(Tag::Create(tagname::DET, true));
    }
}

HostCalls::Bytes HostCalls::Dek(Tag* dek) {
    if (terminal_api.dek == nullptr) {
        LX2_DEBUG("terminal_api_dek = %d", 0);
        return {};
    }
    if (dek == nullptr) return {};
    Bytes body;
    // The body is the FF8104 list in packed form (when present), then the DF8106 TLV.
    if (Tag* list = dek->Find(kFF8104)) {
        const Bytes b = list->GetPackedTagListTLV();
        body.insert(body.end(), b.begin(), b.end());
    }
    appendTlv(body, dek->Find(kDF8106));
    // The whole body is wrapped in an FF76 template. Its length field comes from
    // `Tag::WriteLength`, which writes into a zeroed 8-byte buffer and returns the byte count
    // used.
    Bytes request = {0xFF, 0x76};
    std::uint8_t length[8] = {0};
    const int n = Tag::WriteLength(length, static_cast<std::uint32_t>(body.size()));
    request.insert(request.end(), length, length + n);
    request.insert(request.end(), body.begin(), body.end());
    return terminal_api.dek(request);
}

Tag* HostCalls::GetOnlinePin(Tag* pan, const Bytes& parameter) {
    // A missing entry, or any return code other than 0 or 1, gives [02]. A null PAN is passed to
    // the host as empty bytes.
    if (terminal_api.get_online_pinblock == nullptr) return pinResult(2);
    Bytes block;
    const int rc = terminal_api.get_online_pinblock(pan != nullptr ? pan->value : Bytes{}, block, parameter);
    if (rc == 0) {
        Tag* t = pinResult(0);
        t->value.insert(t->value.end(), block.begin(), block.end());
        return t;
    }
    return pinResult(rc == 1 ? 1 : 2);
}

Tag* HostCalls::GetOfflinePin(Tag* kind, const Bytes& parameter) {
    if (terminal_api.get_offline_pin == nullptr) {
        LX2_DEBUG("GET PIN %d \n", -1);
        return pinResult(2);
    }
    int type = -1;
    // A missing or empty kind tag, or a first byte of 0xFF, is passed as type -1. Any other first
    // byte is passed as its value.
    if (kind != nullptr && !kind->value.empty() && kind->value[0] != 0xFF) type = kind->value[0];
    Bytes answer;
    const int rc = terminal_api.get_offline_pin(type, answer, parameter);
    // The host's return code is cut to one byte and followed by whatever answer bytes it filled
    // in.
    Tag* t = pinResult(static_cast<std::uint8_t>(rc));
    t->value.insert(t->value.end(), answer.begin(), answer.end());
    return t;
}

Tag* HostCalls::GetLanguage(Tag* preference) {
    const Bytes pref = preference != nullptr ? preference->value : Bytes{};
    LX2_DEBUG("Get Language size = %d\n", static_cast<int>(pref.size()));
    // The preference is read as two-letter pairs, and the first supported pair wins with the case
    // it was sent in. For example, "deRU" returns "RU". A trailing odd byte is ignored.
    for (std::size_t i = 0; i + 1 < pref.size(); i += 2) {
        const std::string pair(pref.begin() + static_cast<std::ptrdiff_t>(i), pref.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        if (pair == "EN" || pair == "en" || pair == "RU" || pair == "ru")
            return Tag::Create(kDF7E, Bytes(pair.begin(), pair.end()), true);
    }
    // No supported pair and no host entry gives "ru".
    if (terminal_api.getlanguage == nullptr) return Tag::Create(kDF7E, Bytes{'r', 'u'}, true);
    // The host is asked with the preference as given, or with "ruen" when there is none. Its
    // answer counts only if it is exactly four bytes ending in two zero bytes. Anything else
    // yields an empty DF7E.
    const Bytes ask = pref.empty() ? Bytes{'r', 'u', 'e', 'n'} : pref;
    const Bytes answer = terminal_api.getlanguage(ask);
    if (answer.size() == 4 && answer[2] == 0 && answer[3] == 0) {
        LX2_DEBUG_HEX("SELECTED LANGUAGE", answer.data(), 2);
        return Tag::Create(kDF7E, Bytes(answer.begin(), answer.begin() + 2), true);
    }
    return Tag::Create(kDF7E, true);
}

HostCalls::Bytes HostCalls::MakeSelectAidRecord(int mode, const std::list<Tag*>& candidates) {
    // Record layout: byte 0 is 1, byte 1 is the mode, byte 2 is the count. AID lengths are at 3+i
    // with values at 14+16i. Name lengths are at 190+i with values at 201+32i. Byte 553 is shared.
    // Label lengths are at 554+i with values at 565+32i. For i=10 the last label ends at byte 916,
    // which fits exactly into the 917 bytes.
    Bytes record(kSelectAidRecordSize, 0x00);
    record[0] = 1;
    record[1] = static_cast<std::uint8_t>(mode);
    int n = 0;
    for (Tag* c : candidates) {
        // `n` counts only the candidates that were placed, so skipped candidates do not use up any
        // of the 11 positions.
        if (n == kMaxCandidates) break;
        Tag* adf = c != nullptr ? c->Find(tags::k4F) : nullptr;
        // A candidate whose name does not fit its place is left out.
        if (adf == nullptr || adf->value.size() > 16) continue;
        const std::size_t i = static_cast<std::size_t>(n);
        putField(record, 3 + i, 14 + 16 * i, 16, adf->value);
        Tag* preferred = c->Find(k9F12);
        Tag* label = c->Find(k50);
        // The first name field prefers 9F12 and falls back to the 50 label. The second field
        // always holds the 50 label, or stays empty.
        Tag* nameA = preferred != nullptr ? preferred : label;
        if (nameA != nullptr) putField(record, 190 + i, 201 + 32 * i, 32, nameA->value);
        if (label != nullptr) putField(record, 554 + i, 565 + 32 * i, 32, label->value);
        if (Tag* table = c->Find(k9F11)) {
            // Byte 553 is a single slot for all candidates, so the last placed candidate with a
            // non-empty 9F11 decides its value.
            if (!table->value.empty()) record[553] = table->value[0];
        }
        ++n;
    }
    record[2] = static_cast<std::uint8_t>(n);
    LX2_DEBUG("DBG-24 cnt = %d\n", n);
    return record;
}

int HostCalls::SelectAID(int mode, const std::list<Tag*>& candidates) {
    if (terminal_api.selectaid == nullptr) return 0;
    LX2_DEBUG("SELECT AID\n");
    const Bytes answer = terminal_api.selectaid(MakeSelectAidRecord(mode, candidates));
    LX2_DEBUG_HEX("SELECT AID", answer.data(), static_cast<unsigned>(answer.size()));
    // The answer counts only as three bytes with the last two zero. Its first byte is then the
    // choice. Any other answer, or a missing entry, gives 0.
    if (answer.size() == 3 && answer[1] == 0 && answer[2] == 0) return answer[0];
    return 0;
}

}  // namespace entry
