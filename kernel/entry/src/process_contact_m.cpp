/*
 * Runs the main process of a contact payment as a state machine over the shared field `state`. In
 * state 0 it waits for a request, in 2 for selection's outcome, and in 3 for the kernel. A FF7C
 * request is cloned into `request` and forwarded to selection. An approved selection outcome
 * activates the contact kernel with that request and the chosen candidate. The kernel's PIN,
 * referral, advice, language and data-exchange requests are answered through HostCalls, and its
 * final outcome either restarts selection (select next), asks the host for authorisation, or ends
 * the transaction through returnOutcome. Any exception turns into a stop outcome, so the caller
 * always gets an answer.
 */
#include "process_contact_m.h"

#include <cstdio>
#include <vector>

#include <kernel_core/logging.h>
#include <kernel_core/tag_base.h>
#include <kernel_core/tag_info.h>

#include "host_calls.h"
#include "process_contact_s.h"
#include "process_manager.h"
#include "records.h"

namespace tags = entry::tags;
namespace records = entry::records;
using entry::tagName;
typedef std::vector<std::uint8_t> Bytes;

namespace {

// Kernel id written into the selected candidate's 9F2A and passed to TagInfoMap before the kernel
// is activated.
constexpr std::uint8_t kContactKernel = 0xFE;
const std::string k5A = tagName({0x5A});
const std::string k9F39 = tagName({0x9F, 0x39});
const std::string k9F17 = tagName({0x9F, 0x17});
const std::string kFF35 = tagName({0xFF, 0x35});
const std::string kFF39 = tagName({0xFF, 0x39});
const std::string kDF67 = tagName({0xDF, 0x67});
const std::string kDF7B = tagName({0xDF, 0x7B});
const std::string kDF7D = tagName({0xDF, 0x7D});
const std::string kFF68 = tagName({0xFF, 0x68});
const std::string kFF69 = tagName({0xFF, 0x69});
// DF8129 value of the outcome reported after a CLEAN request.
const Bytes kCleanOutcome = {0x40, 0xF0, 0xF0, 0xF0, 0x10, 0xF0, 0xFF, 0x00};

// The language of a PIN request: bytes 5 to 12 of its DF8116.
Bytes pinLanguage(Tag* signal) {
    // signal must be non-null. A DF8116 whose size differs from kUserInterfaceRequestSize gives an
    // empty language; otherwise the result is the eight bytes at offsets 5 to 12.
    Tag* ui = signal->Find(tags::kDF8116);
    if (ui == nullptr || ui->value.size() != records::kUserInterfaceRequestSize) return {};
    return Bytes(ui->value.begin() + 5, ui->value.begin() + 13);
}

}  // namespace

ProcessContactM::~ProcessContactM() { Process::Done(); }

void ProcessContactM::Reset() {
    Process::Reset();
    // Forgets the request cloned in state 0, so a new transaction does not see the previous one's
    // request.
    request = nullptr;
}

Tag* ProcessContactM::MakeKernelOutcome(Tag* out) {
    Tag* outcome = Tag::Create(tagname::OUT, true);
    // A null out gives an empty OUT rather than null.
    if (out == nullptr) return outcome;
    for (const std::string& name : {tags::kDF8129, tags::kFF8106, tags::kFF8105, kFF39, kFF35}) {
        if (Tag* t = out->Find(name)) outcome->Add(t);
    }
    return outcome;
}

Tag* ProcessContactM::MakeKernelOutcomeForTest(Tag* out) {
    LX2_DEBUG("Preparing data for the final verdict\n");
    Tag* outcome = Tag::Create(tagname::OUT, true);
    if (out != nullptr) {
        for (const std::string& name : {tags::kDF8129, tags::kFF8106, tags::kFF8105}) {
            if (Tag* t = out->Find(name)) outcome->Add(t);
        }
        Tag* record = out->Find(tags::kFF8105);
        // Only the 9F39 nested in FF8105 is taken; a 9F39 at the top of out is ignored.
        if (Tag* entryMode = record != nullptr ? record->Find(k9F39) : nullptr) outcome->Add(entryMode);
        if (Tag* t = out->Find(kFF35)) outcome->Add(t);
    }
    LX2_DEBUG("Getting kernel database \n");
    TagBase* database = pmGetKernelDatabase();
    // Without a kernel database, the result holds only what was copied from out.
    if (database == nullptr) return outcome;
    // Built once on the first call. Each listed object is added only when the database holds it.
    static const std::vector<std::string> kObjects = {
        tagName({0x9F, 0x34}), tagName({0x95}),       tagName({0x84}),       tagName({0x9F, 0x39}),
        tagName({0xDF, 0x17}), tagName({0x5F, 0x20}), tagName({0x9F, 0x26}), tagName({0x9A}),
        tagName({0x9F, 0x21}), tagName({0x9C}),       tagName({0x9F, 0x02}), tagName({0x9F, 0x03}),
        tagName({0x50}),       tagName({0x9F, 0x12}), tagName({0x9F, 0x5B}), tagName({0x9F, 0x1D}),
        tagName({0x82}),       tagName({0x9F, 0x36}), tagName({0x9F, 0x27}), tagName({0x9F, 0x10}),
        tagName({0x9F, 0x33}), tagName({0x9F, 0x35}), tagName({0x9F, 0x37}), tagName({0x9F, 0x01}),
        tagName({0x5F, 0x25}), tagName({0x5F, 0x24}), tagName({0x5A}),       tagName({0x5F, 0x34}),
        tagName({0x9F, 0x15}), tagName({0x9F, 0x16}), tagName({0x9F, 0x1A}), tagName({0x57}),
        tagName({0x5F, 0x2A})};
    for (const std::string& name : kObjects) {
        if (Tag* t = database->FindTag(name)) outcome->Add(t);
    }
    return outcome;
}

void ProcessContactM::returnOutcome(Tag* outcome) {
    // Returning to state 0 before the hand-over lets the next FF7C start a new transaction.
    state = 0;
    pmReturnOutcome(outcome);
}

// The stop outcome goes to PROCESS_M, which the state-0 log calls itself. Arriving in state 0, the
// OUT is passed on through returnOutcome.
void ProcessContactM::sendStopOutcome() {
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(tags::kDF8129, records::kEndApplicationOutcome, true);
    out->Add(tags::kFF8106, true)->Add(tags::kDF8115, records::kStopErrorIndication, true);
    Send(PROCESS_M, out);
}

void ProcessContactM::OnSignal(SignalPtr& signal) {
    Tag* args = signal->GetArgs();
    if (args == nullptr) return;
    LX2_DEBUG("Process M CT received signal %02X%02X\n state is %d", std::uint8_t(args->name[0]),
              std::uint8_t(args->name[1]), state);
    // Whatever a handler throws still ends the transaction with an outcome.
    try {
        // State 1 and any other value ignore signals.
        switch (state) {
        case 0: state_initial(args); break;
        case 2: state_selection(args); break;
        case 3: state_kernel(args); break;
        default: break;
        }
    } catch (...) {
        LX2_DEBUG("contact process M failed in state %d\n", state);
        // State 0 must be set before the stop outcome is sent, so that its OUT is returned when it
        // arrives.
        state = 0;
        sendStopOutcome();
    }
}

void ProcessContactM::state_initial(Tag* args) {
    if (args->TagOf(tags::kFF7C)) {
        LX2_DEBUG("p:state_initial (act)\n");
        // Kept as a clone because the kernel activation and select next both need the request
        // after this signal.
        request = Tag::Clone(args);
        state = 2;
        Send(PROCESS_S, args);
    } else if (args->TagOf(tagname::STOP)) {
        LX2_DEBUG("STOP. Send OUT to itself\n");
        sendStopOutcome();
    } else if (args->TagOf(tagname::OUT)) {
        LX2_DEBUG("ProessM::OUT\n");
        returnOutcome(args);
    } else if (args->TagOf(tagname::CLEAN)) {
        LX2_DEBUG("ProcessM::STAG CLEAN\n");
        state = 0;
        // A failed remove is ignored.
        std::remove("transactionlog");  // a missing log is no error
        Tag* out = Tag::Create(tagname::OUT, true);
        out->Add(tags::kDF8129, kCleanOutcome, true);
        Send(PROCESS_M, out);
    }
}

void ProcessContactM::state_selection(Tag* args) {
    if (args->TagOf(tagname::STOP)) {
        LX2_DEBUG("STOP. Resend to the entry point\n");
        Send(PROCESS_S, args);
        return;
    }
    if (!args->TagOf(tagname::OUT)) return;
    LX2_DEBUG("p:state_selection (out)\n");
    Tag* dd = args->Find(tags::kFF8106);
    Tag* errors = dd != nullptr ? dd->Find(tags::kDF8115) : nullptr;
    // A non-zero byte 1 of DF8115 stops level 1, but the outcome is still processed below.
    if (errors != nullptr && errors->value.size() > 1 && errors->value[1] != 0) {
        Send(PROCESS_P, Tag::Create(tagname::STOP, true));
    }
    // Any status other than approved ends the transaction with selection's outcome.
    if (records::outcomeStatus(args->Find(tags::kDF8129)) != records::kStatusApproved) {
        returnOutcome(MakeKernelOutcome(args));
        return;
    }
    LX2_DEBUG("p:state_selection (approved)\n");
    state = 3;
    Tag* candidate = args->Find(tags::kBF2E);
    if (candidate != nullptr) {
        // The candidate is retargeted to the contact kernel before the ACT carries it.
        candidate->Set(tags::k9F2A, Bytes{kContactKernel});
        TagInfoMap::SelectKernel(kContactKernel);
    }
    // The ACT holds the request prepared for the kernel, plus BF35, the candidate and DF812F taken
    // from selection's OUT.
    Tag* act = Tag::Create(tagname::ACT, true);
    act->Add(records::requestForKernel(request));
    act->Add(args->Find(tags::kBF35));
    act->Add(candidate);
    act->Add(args->Find(tags::kDF812F));
    LX2_DEBUG("Sending ACT to the kernel\n");
    Send(PROCESS_K, act);
}

void ProcessContactM::state_kernel(Tag* args) {
    if (args->TagOf(tagname::OUT)) {
        kernelOutcome(args);
    } else if (args->TagOf(tagname::STOP)) {
        LX2_DEBUG("STOP. Resend to the kernel\n");
        Send(PROCESS_K, args);
    } else if (args->TagOf(kDF7B)) {
        LX2_DEBUG("OFFLINE PIN REQUEST\n");
        Send(PROCESS_K, entry::HostCalls::GetOfflinePin(args->Find(k9F17), pinLanguage(args)));
    } else if (args->TagOf(kDF67)) {
        LX2_DEBUG("ONLINE PIN REQUEST\n");
        Send(PROCESS_K, entry::HostCalls::GetOnlinePin(args->Find(k5A), pinLanguage(args)));
    } else if (args->TagOf(kFF69)) {
        Tag* answer = entry::HostCalls::Referral(args);
        // Referral and advice fall back to an empty ACT when the host gives nothing, so the kernel
        // always gets a reply.
        Send(PROCESS_K, answer != nullptr ? answer : Tag::Create(tagname::ACT, true));
    } else if (args->TagOf(kFF68)) {
        Tag* answer = entry::HostCalls::Advice(args);
        Send(PROCESS_K, answer != nullptr ? answer : Tag::Create(tagname::ACT, true));
    } else if (args->TagOf(kDF7D)) {
        Send(PROCESS_K, entry::HostCalls::GetLanguage(args));
    } else if (args->TagOf(tagname::DEK)) {
        // The callback lets the data exchange send one or more tags to the kernel.
        entry::HostCalls::DataExchange(args, [this](Tag* t) { Send(PROCESS_K, t); });
    }
}

void ProcessContactM::kernelOutcome(Tag* out) {
    LX2_DEBUG("p:state_kernel-i\n");
    Tag* ops = out->Find(tags::kDF8129);
    Tag* ui = out->Find(tags::kDF8116);
    // The UI request is forwarded to the display process only when DF8129 byte 4 has 0x80 and
    // DF8116 is present.
    if (ops != nullptr && ops->value.size() > 4 && (ops->value[4] & 0x80) != 0) {
        if (ui != nullptr) Send(PROCESS_D, Tag::CreateMessage(Tag::Clone(ui)));
    } else {
        LX2_DEBUG("NO UIRD\n");
    }
    const std::uint8_t status = records::outcomeStatus(ops);
    LX2_DEBUG("status = %d\n", int(status));
    // For select next, selection continues from its remaining candidates. It gets an FF7E carrying
    // the original request's objects, and the state goes back to 2.
    if (status == records::kStatusSelectNext) {
        Tag* next = Tag::Create(tags::kFF7E, true);
        if (Tag* copy = Tag::Clone(request)) next->children = copy->children;
        state = 2;
        Send(PROCESS_S, next);
        return;
    }
    // Going online keeps the kernel active in state 3; it gets the authorisation answer, or an
    // empty ACT.
    if (status == records::kStatusOnline) {
        Tag* answer = entry::HostCalls::Authorization(out, true);
        Send(PROCESS_K, answer != nullptr ? answer : Tag::Create(tagname::ACT, true));
        return;
    }
    // Any other status stops level 1 and returns the kernel's outcome.
    Send(PROCESS_P, Tag::Create(tagname::STOP, true));
    LX2_DEBUG("end transaction\n");
    returnOutcome(MakeKernelOutcome(out));
}
