/*
 * Runs the transaction's main flow as a state machine. State 0 takes an activation (preprocessed,
 * then sent to process S), an FF6A request, STOP, CLEAN or an outcome. State 2 waits for process
 * S's selection outcome and, when approved, builds process K's activation. State 3 forwards STOP,
 * CLEAN and data exchange to K and turns the kernel's outcome into the result. A clone of the
 * incoming request is kept for the kernel's activation and for restarts; online outcomes go
 * through the host for PIN and authorisation, and DF8129 is rewritten to the final decision before
 * returnOutcome hands it on.
 */
#include "process_m.h"

#include <algorithm>

#include <kernel_core/crypto.h>
#include <kernel_core/function_tables.h>
#include <kernel_core/logging.h>
#include <kernel_core/tag_info.h>

#include "host_calls.h"
#include "kernel_entry/payment_api.h"
#include "process_manager.h"
#include "process_s.h"
#include "records.h"

namespace tags = entry::tags;
namespace records = entry::records;

namespace {

typedef std::vector<std::uint8_t> Bytes;

const std::string k5A = entry::tagName({0x5A});
const std::string k57 = entry::tagName({0x57});
const std::string k8A = entry::tagName({0x8A});
const std::string k71 = entry::tagName({0x71});
const std::string k72 = entry::tagName({0x72});
const std::string k91 = entry::tagName({0x91});
const std::string kD0 = entry::tagName({0xD0});
const std::string kD1 = entry::tagName({0xD1});
const std::string k5F2D = entry::tagName({0x5F, 0x2D});
const std::string k9F5B = entry::tagName({0x9F, 0x5B});
const std::string k9F5D = entry::tagName({0x9F, 0x5D});
const std::string k9F6C = entry::tagName({0x9F, 0x6C});
const std::string kFF39 = entry::tagName({0xFF, 0x39});

// Byte i of a tag's value, or `fallback` when the tag is absent or short.
std::uint8_t byteAt(Tag* t, std::size_t i, std::uint8_t fallback = 0) {
    return (t != nullptr && t->value.size() > i) ? t->value[i] : fallback;
}

// Removes a same-named child first so the new child takes its place; nothing happens when either
// is null.
void replaceChild(Tag* parent, Tag* child) {
    if (parent == nullptr || child == nullptr) return;
    parent->Remove(child->GetName());
    parent->Add(child);
}

// The host gets the tag's TLV encoding; with no host outcome entry or no tag nothing is sent.
void passToTerminalOutcome(Tag* t) {
    if (terminal_api.outcome != nullptr && t != nullptr) terminal_api.outcome(t->GetTLV());
}

// A user interface request with the language preference at bytes 5 onward.
Tag* uiRequestWithLanguage(std::uint8_t message, std::uint8_t status, Tag* language) {
    // At most 8 language bytes are copied, into bytes 5 to 12; e.g. a 2-byte 5F2D fills bytes 5
    // and 6 and leaves the rest as created.
    Tag* ui = Tag::CreateUserInterfaceRequest(message, status);
    if (language != nullptr) {
        for (std::size_t i = 0; i < language->value.size() && i < 8; ++i) ui->value[5 + i] = language->value[i];
    }
    return ui;
}

}  // namespace

// A function pointer so the hold-time wait can be swapped; by default it sleeps.
void (*entry::holdTimeWait)(int milliseconds) = sleep_ms;

ProcessM::~ProcessM() { Process::Done(); }

// Also forgets the kept request and kernel id, so later steps cannot use the previous
// transaction's.
void ProcessM::Reset() {
    Process::Reset();
    request = nullptr;
    kernelId = 0;
}

// Copies only these children, in this order, into a fresh OUT; absent ones are skipped and a null
// input gives an empty OUT.
Tag* ProcessM::MakeKernelOutcome(Tag* out) {
    Tag* outcome = Tag::Create(tagname::OUT, true);
    if (out == nullptr) return outcome;
    for (const std::string& name : {tags::kDF8129, tags::kFF8106, tags::kFF8105, kFF39, k9F5B, tags::kFF6A,
                                    tags::kDF8116}) {
        if (Tag* t = out->Find(name)) outcome->Add(t);
    }
    return outcome;
}

// Sent to this process itself: it comes back as an OUT that state 0 returns, so every call site is
// in state 0 or sets it first.
void ProcessM::SendStopOutcome() {
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(tags::kDF8129, records::kEndApplicationOutcome, true);
    out->Add(tags::kFF8106, true)->Add(tags::kDF8115, records::kStopErrorIndication, true);
    Send(PROCESS_M, out);
}

// Like the stop outcome, it is returned from state 0; the UI request carries message 0x18 with
// status 0x05.
void ProcessM::SendProcessingFailedOutcome() {
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(tags::kDF8129, records::kFailedPreprocessingOutcome, true);
    out->Add(Tag::CreateUserInterfaceRequest(0x18, 0x05));
    Send(PROCESS_M, out);
}

// Copies track 2 bytes up to the separator nibble D: e.g. 12 34 D5 gives 12 34, while 12 3D gives
// 12 3F with the odd digit padded by F. A separator as the first nibble, no digits or more than 10
// bytes give null.
Tag* ProcessM::panFromTrack2Data(Tag* track2) {
    if (track2 == nullptr || track2->value.empty() || (track2->value[0] >> 4) == 0xD) return nullptr;
    Bytes pan;
    for (std::uint8_t b : track2->value) {
        if ((b >> 4) == 0xD) break;
        if ((b & 0x0F) == 0xD) {
            pan.push_back(std::uint8_t(b | 0x0F));
            break;
        }
        pan.push_back(b);
    }
    if (pan.empty() || pan.size() > 10) return nullptr;
    return Tag::Create(k5A, pan, true);
}

void ProcessM::showMessage(Tag* uiRequest) {
    if (uiRequest == nullptr) return;
    Send(PROCESS_D, Tag::CreateMessage(Tag::Clone(uiRequest)));
}

// State 0 comes first, so the next signal is taken as the start of a new transaction.
void ProcessM::returnOutcome(Tag* outcome) {
    state = 0;
    pmReturnOutcome(outcome);
}

void ProcessM::OnSignal(SignalPtr& signal) {
    if (signal->GetArgs() == nullptr) return;
    LX2_DEBUG("OnSignal. state = %d\n", state);
    // Whatever a handler throws still ends the transaction with an outcome,
    // so the caller never waits for one that will not come.
    try {
        // State 1 and any other state drop the signal.
        switch (state) {
        case 0: state_initial(signal); break;
        case 2: state_selection(signal); break;
        case 3: state_kernel(signal); break;
        default: break;
        }
    } catch (...) {
        LX2_DEBUG("process M failed in state %d\n", state);
        // State 0 is set before the stop outcome, so its OUT, arriving back here, is returned by
        // state_initial.
        state = 0;
        SendStopOutcome();
    }
}

void ProcessM::state_initial(SignalPtr& signal) {
    Tag* args = signal->GetArgs();
    if (args->TagOf(tags::kFF7C)) {
        LX2_DEBUG("p:state_initial (act)\n");
        Tag* cfg = GetCfg();
        Tag* combinations = cfg != nullptr ? cfg->Find(tags::kFF0E) : nullptr;
        // Without combinations (FF0E), or when preprocessing gives 0, the transaction fails here.
        if (combinations == nullptr || ProcessS::preprocessing(args, combinations) == 0) {
            LX2_DEBUG("PREPROCESSING FAILED\n");
            SendProcessingFailedOutcome();
            return;
        }
        // This clone is what state_selection builds the kernel request from and what a start C
        // restart resends.
        request = Tag::Clone(args);
        state = 2;
        Send(PROCESS_S, args);
    } else if (args->TagOf(tags::kFF6A)) {
        request = Tag::Clone(args);
        state = 2;
        Send(PROCESS_S, args);
    } else if (args->TagOf(tagname::STOP)) {
        SendStopOutcome();
    } else if (args->TagOf(tagname::OUT)) {
        returnOutcome(args);
    } else if (args->TagOf(tagname::CLEAN)) {
        // CLEAN skips selection: the first FF0F whose 9F2A starts with 0x02 replaces any FF0F in
        // the signal, an absent or empty 9F2A reading as 0xFF and never matching.
        request = Tag::Clone(args);
        LX2_DEBUG("Sending CLEAN from Process M to Process K\n");
        state = 3;
        Tag* cfg = GetCfg();
        Tag* combinations = cfg != nullptr ? cfg->Find(tags::kFF0E) : nullptr;
        if (combinations != nullptr) {
            for (auto& child : combinations->children) {
                Tag* id = child.second->Find(tags::k9F2A);
                if (child.first == tags::kFF0F && byteAt(id, 0, 0xFF) == 0x02) {
                    replaceChild(args, child.second);
                    break;
                }
            }
        }
        Send(PROCESS_K, args);
    }
}

void ProcessM::state_selection(SignalPtr& signal) {
    Tag* args = signal->GetArgs();
    if (args->TagOf(tagname::STOP)) {
        Send(PROCESS_S, args);
        return;
    }
    if (args->TagOf(tagname::CLEAN)) {
        Send(PROCESS_K, args);
        return;
    }
    if (!args->TagOf(tagname::OUT)) return;
    LX2_DEBUG("p:state_selection (out)\n");
    Tag* ops = args->Find(tags::kDF8129);
    // Bit 0x80 of DF8129 byte 4 asks for the UI request to be shown; a short or absent DF8129
    // reads as 0.
    if ((byteAt(ops, 4) & 0x80) != 0) showMessage(args->Find(tags::kDF8116));
    if (records::outcomeStatus(ops) == records::kStatusApproved) {
        LX2_DEBUG("p:state_selection (approved)\n");
        // An approved selection moves to state 3 and activates process K with the request renamed
        // for the kernel, BF35, the candidate BF2E and DF812F.
        state = 3;
        Tag* act = Tag::Create(tagname::ACT, true);
        Tag* candidate = args->Find(tags::kBF2E);
        if (candidate != nullptr) {
            // The candidate's first 9F2A byte picks the tag map and is kept for the CVM and online
            // checks.
            kernelId = byteAt(candidate->Find(tags::k9F2A), 0);
            TagInfoMap::SelectKernel(kernelId);
        }
        // Named again under the kernel's own map, or the first payment after
        // start-up would not know the amount and the other transaction data.
        Tag* copy = records::requestForKernel(request);
        if (request->TagOf(tags::kFF6A)) copy->Add(tags::k9F46, true);
        act->Add(copy);
        act->Add(args->Find(tags::kBF35));
        if (candidate != nullptr) {
            // Kept in the request so a start C restart and the issuer update step still carry the
            // chosen candidate.
            request->Add(candidate);
            act->Add(candidate);
        }
        act->Add(args->Find(tags::kDF812F));
        Send(PROCESS_K, act);
        return;
    }
    // Any other selection outcome ends the transaction; with start B the host also gets it first.
    if ((byteAt(ops, 1) >> 4) == records::kStartB) passToTerminalOutcome(args);
    returnOutcome(MakeKernelOutcome(args));
}

void ProcessM::state_kernel(SignalPtr& signal) {
    Tag* args = signal->GetArgs();
    // A CLEAN outcome goes only to the host; state stays 3 and nothing is returned.
    if (args->TagOf(tagname::OUT) && args->Find(tagname::CLEAN) != nullptr) {
        passToTerminalOutcome(args);
        return;
    }
    if (args->TagOf(tagname::DEK)) {
        // The host's replies to a data exchange go back to process K.
        entry::HostCalls::DataExchange(args, [this](Tag* t) { Send(PROCESS_K, t); });
        return;
    }
    if (args->TagOf(tagname::STOP) || args->TagOf(tagname::CLEAN)) {
        Send(PROCESS_K, args);
        return;
    }
    if (args->TagOf(tagname::OUT)) kernelOutcome(args);
}

void ProcessM::kernelOutcome(Tag* out) {
    LX2_DEBUG("p:state_kernel\n");
    Tag* ops = out->Find(tags::kDF8129);
    if (ops == nullptr || ops->value.size() < 8) {
        // A kernel outcome without a usable parameter set still ends the
        // transaction, as END APPLICATION.
        LX2_DEBUG("ERROR: ops not found");
        returnOutcome(records::makeEndApplicationOutcome());
        return;
    }
    // An FF6A request ends at once: the message when bit 0x80 is set, a contactless stop, and an
    // outcome flagged with 9F46, the kernel's full outcome also going to the host.
    if (request != nullptr && request->TagOf(tags::kFF6A)) {
        LX2_DEBUG("Send IUP message\n");
        if ((ops->value[4] & 0x80) != 0) {
            LX2_DEBUG("B:3.5.1.1-1\n");
            showMessage(out->Find(tags::kDF8116));
        }
        if (contactless_api.stop != nullptr) contactless_api.stop();
        Tag* outcome = MakeKernelOutcome(out);
        outcome->Add(tags::k9F46, true);
        passToTerminalOutcome(out);
        returnOutcome(outcome);
        return;
    }
    LX2_DEBUG("B:3.5.1.1\n");
    bool messageSent = false;
    if ((ops->value[4] & 0x80) != 0) {
        LX2_DEBUG("B:3.5.1.1-2\n");
        // Only a record shown counts: without one the authorising message still goes out.
        Tag* ui = out->Find(tags::kDF8116);
        showMessage(ui);
        messageSent = ui != nullptr;
    }
    LX2_DEBUG("B:3.5.1.2\n");
    // Byte 6 is the hold time in 100 ms units and 0xFF skips it; e.g. 0x0A turns the field off and
    // waits 1000 ms.
    if (ops->value[6] != 0xFF) {
        LX2_DEBUG("B:3.5.1.2-1\n");
        LX2_DEBUG("FIELD OFF FOR HT = %d\n", ops->value[6]);
        field_off();
        entry::holdTimeWait(100 * ops->value[6]);
    }
    const std::uint8_t status = ops->value[0] >> 4, start = ops->value[1] >> 4;
    LX2_DEBUG("restart %02X, %02X\n", start, ops->value[0]);
    if (status == records::kStatusOnline) {
        LX2_DEBUG("AUTHORIZATION\n");
        onlineProcessing(out, ops, messageSent);
        return;
    }
    // For a restart, bit 0x40 of byte 4 shows the UI request, a second time when bit 0x80 already
    // did.
    if (start != records::kStartNotApplicable) {
        LX2_DEBUG("do restart\n");
        if ((ops->value[4] & 0x40) != 0 && out->Find(tags::kDF8116) != nullptr) showMessage(out->Find(tags::kDF8116));
        // Start C resends the kept request's children as FF7E to process S in state 2, so state
        // 0's preprocessing is not repeated.
        if (start == records::kStartC) {
            passToTerminalOutcome(out);
            Tag* next = Tag::Create(tags::kFF7E, true);
            Tag* copy = Tag::Clone(request);
            if (copy != nullptr) next->children = copy->children;
            state = 2;
            Send(PROCESS_S, next);
            return;
        }
        if (start == records::kStartB) {
            LX2_DEBUG("start b. sending outcome\n");
            passToTerminalOutcome(out);
        } else {
            LX2_DEBUG("end transaction\n");
        }
    }
    endTransaction(out, ops);
}

void ProcessM::endTransaction(Tag* out, Tag* ops) {
    // The signature code is 0x1E for kernel 0xFD and 0x10 otherwise; when DF8129 byte 3 matches,
    // D1 = 01 is set in the FF8105 record.
    const std::uint8_t signatureCvm = kernelId == 0xFD ? 0x1E : 0x10;
    Tag* record = out->Find(tags::kFF8105);
    if (ops->value[3] == signatureCvm && record != nullptr) record->Set(kD1, Bytes{0x01});
    LX2_DEBUG("Outcome\n");
    returnOutcome(MakeKernelOutcome(out));
}

void ProcessM::onlineProcessing(Tag* out, Tag* ops, bool messageSent) {
    Tag* record = out->Find(tags::kFF8105);
    Tag* dd = out->Find(tags::kFF8106);
    // 1. Online PIN.
    const bool onlinePin = ops->value[3] == (kernelId == 0xFD ? 0x02 : 0x20);
    // Online PIN is asked for when byte 3 is 0x02 for kernel 0xFD or 0x20 otherwise; the PAN is
    // 5A, else derived from track 2 (57).
    bool pinFailed = false;
    if (onlinePin) {
        Tag* pan = nullptr;
        if (record != nullptr) {
            pan = record->Find(k5A);
            if (pan == nullptr) pan = panFromTrack2Data(record->Find(k57));
        }
        LX2_DEBUG("Call for online PIN\n");
        Tag* pin = entry::HostCalls::GetOnlinePin(pan, Bytes());
        // A first byte of 0 marks success and the rest is the PIN block, stored as D0 in FF8106
        // (created when absent); an empty answer or other first byte counts as failed.
        if (!pin->value.empty() && pin->value[0] == 0) {
            const Bytes block(pin->value.begin() + 1, pin->value.end());
            // The PIN block itself is never written out.
            LX2_DEBUG("ONLINE PIN HEX: %d bytes\n", int(block.size()));
            if (dd == nullptr) dd = out->Add(tags::kFF8106, true);
            dd->Set(kD0, block);
        } else {
            pinFailed = true;
        }
    }
    // 2. Authorising message.
    Tag* language = nullptr;
    if (dd != nullptr) {
        Tag* l = dd->Find(k5F2D);
        if (l != nullptr && !l->value.empty()) language = l;
    }
    // The authorising message replaces the outcome's UI request and is shown only when
    // kernelOutcome did not already show one.
    if (!messageSent) {
        Tag* ui = uiRequestWithLanguage(0x1B, 0x04, language);
        replaceChild(out, ui);
        showMessage(ui);
    }
    // 3. Host response.
    Tag* response = nullptr;
    // A failed PIN skips the host with a local code 'Z1'; a null host response becomes an empty
    // FF6A.
    if (pinFailed) {
        response = Tag::Create(tags::kFF6A, true);
        response->Add(k8A, Bytes{'Z', '1'}, true);
    } else {
        response = entry::HostCalls::Authorization(out, false);
    }
    if (response == nullptr) response = Tag::Create(tags::kFF6A, true);
    LX2_DEBUG("Parsed Host Response:\n");
    response->DumpTags();
    // 4. Authorisation response code.
    Tag* arc = response->Find(k8A);
    // A missing or wrong-length code becomes 'Z3', so arc always has two bytes for the decision.
    if (arc == nullptr || arc->value.size() != 2) {
        arc = Tag::Create(k8A, Bytes{'Z', '3'}, true);
        replaceChild(out, arc);
    }
    if (record != nullptr) record->Set(k8A, arc->value);
    // 5. Final message.
    Tag* finalMessage = uiRequestWithLanguage(0xFF, 0xFF, language);
    // 6. Issuer update (Visa only).
    bool issuerUpdate = false;
    if (kernelId == 3) {
        Tag* ctq = out->Find(k9F6C);
        Tag* ttq = out->Find(tags::k9F66);
        // The issuer update needs ctq and 4F, ttq byte 2 bit 0x80 clear, ctq byte 1 bit 0x40 set
        // and at least one of 71, 72, 91; the response then carries 4F and the candidate into the
        // outcome.
        if (ctq != nullptr && out->Find(tags::k4F) != nullptr && (byteAt(ttq, 2) & 0x80) == 0 &&
            (byteAt(ctq, 1) & 0x40) != 0) {
            const int scripts = (response->Find(k71) != nullptr) + (response->Find(k72) != nullptr) +
                                (response->Find(k91) != nullptr);
            LX2_DEBUG("IUP = %d\n", scripts);
            if (scripts > 0) {
                replaceChild(response, out->Find(tags::k4F));
                if (request != nullptr && request->Find(tags::kBF2E) != nullptr)
                    response->Add(request->Find(tags::kBF2E));
                replaceChild(out, response);
                issuerUpdate = true;
            }
        }
    }
    // 7. Decision.
    const std::uint16_t code = std::uint16_t(arc->value[0] << 8 | arc->value[1]);
    LX2_DEBUG("code = %04X\n", code);
    // The code is two ASCII characters: "00", "10" and "11" approve; anything else, 'Z1' and 'Z3'
    // included, declines.
    const bool approved = code == 0x3030 || code == 0x3130 || code == 0x3131;
    if (approved) {
        LX2_DEBUG("Approved Online\n");
        // Only the status nibble changes: e.g. 0x3F becomes 0x1F when approved (kernel 2 keeps its
        // status) or 0x2F when declined.
        if (kernelId != 0x02) ops->value[0] = std::uint8_t((ops->value[0] & 0x0F) | 0x10);
        // Kernel 0xFD needs byte 3 exactly 0x1E, others only a high nibble of 1, for message 0x1A
        // instead of 0x03.
        const bool signature =
            kernelId == 0xFD ? ops->value[3] == 0x1E : (ops->value[3] >> 4) == 0x1;
        finalMessage->value[0] = signature ? 0x1A : 0x03;
        finalMessage->value[1] = 0x02;
    } else {
        ops->value[0] = std::uint8_t((ops->value[0] & 0x0F) | 0x20);
        finalMessage->value[0] = 0x07;
        finalMessage->value[1] = 0x02;
    }
    // 8. Visa balance and receipt.
    if (kernelId == 3) {
        // With an issuer update the balance 9F5D is dropped; otherwise it ends at byte 19, e.g. 6
        // bytes fill 14 to 19 and 3 bytes 17 to 19, with currency 5F2A at 20 and 21.
        if (issuerUpdate) {
            if (record != nullptr) record->Remove(k9F5D);
            if (dd != nullptr) dd->Remove(k9F5D);
        } else {
            Tag* balance = record != nullptr ? record->Find(k9F5D) : nullptr;
            if (balance == nullptr && dd != nullptr) balance = dd->Find(k9F5D);
            if (balance != nullptr) {
                finalMessage->value[13] = std::uint8_t((finalMessage->value[13] & 0x0F) | 0x20);
                const std::size_t n = std::min<std::size_t>(balance->value.size(), 6);
                for (std::size_t i = 0; i < n; ++i) finalMessage->value[20 - n + i] = balance->value[i];
                Tag* currency = record != nullptr ? record->Find(tags::k5F2A) : nullptr;
                if (currency != nullptr && currency->value.size() == 2) {
                    finalMessage->value[20] = currency->value[0];
                    finalMessage->value[21] = currency->value[1];
                }
            }
        }
        // Bit 0x08 of byte 4 is set for kernel 3 whether or not a balance was found.
        ops->value[4] |= 0x08;
    }
    // 9. Start N/A, final message, end.
    ops->value[1] = std::uint8_t((ops->value[1] & 0x0F) | 0xF0);
    // With an issuer update the final message rides in the outcome instead of being shown now.
    if (issuerUpdate) replaceChild(out, finalMessage);
    else showMessage(finalMessage);
    endTransaction(out, ops);
}
