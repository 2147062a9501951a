#include "test_main_process.h"

#include <kernel_core/tag_info.h>

#include "process_manager.h"
#include "records.h"

namespace tags = entry::tags;
namespace records = entry::records;

TestMainProcess::TestMainProcess() : Process(PROCESS_M, &pmi) {}
TestMainProcess::~TestMainProcess() { Process::Done(); }

void TestMainProcess::Start() {
    request = nullptr;
    selection = nullptr;
    Process::Start();
}

void TestMainProcess::OnSignal(SignalPtr& signal) {
    Tag* args = signal->GetArgs();
    if (args == nullptr) return;
    const bool stop = args->TagOf(tagname::STOP);
    switch (state) {
    case 0:
        if (args->TagOf(tags::kFF7C) || args->TagOf(tags::kFF6A)) {
            // A payment or a second tap: selection first.
            request = Tag::Clone(args);
            state = 2;
            Send(PROCESS_S, args);
        } else if (args->TagOf(tagname::ACT)) {
            // An activation made by the test goes straight to the kernel.
            state = 3;
            ++activations;
            Send(PROCESS_K, args);
        } else if (stop) {
            Tag* out = Tag::Create(tagname::OUT, true);
            out->Add(tags::kDF8129, records::kEndApplicationOutcome, true);
            out->Add(tags::kFF8106, true)->Add(tags::kDF8115, records::kStopErrorIndication, true);
            pmReturnOutcome(out);
        }
        break;
    case 2:
        if (stop) {
            Send(PROCESS_S, args);
        } else if (args->TagOf(tagname::OUT)) {
            if (records::outcomeStatus(args->Find(tags::kDF8129)) == records::kStatusApproved) {
                selection = args;
                state = 3;
                Tag* act = Tag::Create(tagname::ACT, true);
                Tag* copy = Tag::Clone(request);
                copy->set_name(tags::kBF36);
                act->Add(copy);
                act->Add(args->Find(tags::kBF35));
                Tag* candidate = args->Find(tags::kBF2E);
                act->Add(candidate);
                // The kernel reads card data through its own tag map.
                Tag* kid = candidate != nullptr ? candidate->Find(tags::k9F2A) : nullptr;
                if (kid != nullptr && !kid->value.empty()) TagInfoMap::SelectKernel(kid->value[0]);
                act->Add(args->Find(tags::kDF812F));
                ++activations;
                Send(PROCESS_K, act);
            } else {
                state = 0;
                pmReturnOutcome(args);
            }
        }
        break;
    case 3:
        if (stop) {
            Send(PROCESS_K, args);
        } else if (args->TagOf(tagname::DEK)) {
            Send(PROCESS_K, Tag::Create(tagname::TIMEOUT, true));
        } else if (args->TagOf(tagname::OUT) && signal->GetSource() == PROCESS_K) {
            Tag* ops = args->Find(tags::kDF8129);
            if (ops != nullptr && ops->value.size() > 1 && (ops->value[1] >> 4) == records::kStartC &&
                request != nullptr) {
                // SELECT NEXT: selection goes on with the next candidate.
                Tag* next = Tag::Create(tags::kFF7E, true);
                next->children = Tag::Clone(request)->children;
                state = 2;
                Send(PROCESS_S, next);
                break;
            }
            state = 0;
            pmReturnOutcome(args);
        }
        break;
    default:
        break;
    }
}

// The simulated cards draw random bytes through OpenSSL on process P's
// thread; OpenSSL keeps per-thread state there until the thread ends, which
// is after the leak check at exit.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
