// The contact kernel from activation to its outcome, fed arbitrary answers:
// the input is split at FF FF into the answers to whatever the kernel waits
// for next: a card's R-APDU, a PIN entry with VERIFY done by the host, the
// terminal's data, or the host's authorisation, advice or referral answer.
// The first byte picks the AIP the card states (ODA method) and the kernel
// options.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "kernel_contact/emv.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_info.h"
#include "kernel_fuzz_process.h"

namespace {

using kernel_fuzz::Bytes;

// ioctl is a plain function pointer with no context, so it reaches the current input's answers
// through these; they are set before the kernel starts and answersNow is cleared afterwards.
std::vector<Bytes>* answersNow = nullptr;
std::size_t* nextNow = nullptr;

// Returns the next answer and advances the shared index; once all are used, or when no input is
// running, it returns an empty answer.
Bytes nextAnswer() {
    if (answersNow == nullptr || *nextNow >= answersNow->size()) return {};
    return (*answersNow)[(*nextNow)++];
}

// A global counter, so the "random" bytes are deterministic but continue across inputs, wrapping
// after 255.
std::uint8_t seed = 1;
Bytes randomBytes(int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.push_back(seed++);
    return out;
}

// PIN entry: the host "enters" the PIN and gives the card's VERIFY answer;
// the log is one answer too.
int ioctl(int type, const Bytes&, Bytes& out) {
    // Types 6 and 7 answer 0x00 followed by the next answer taken whole, type 2 gives the next
    // answer as is, type 3 succeeds and leaves out untouched, and every other type fails with -1.
    if (type == 6 || type == 7) {
        out = {0x00};
        const Bytes a = nextAnswer();
        out.insert(out.end(), a.begin(), a.end());
        return 0;
    }
    if (type == 2) {
        out = nextAnswer();
        return 0;
    }
    return type == 3 ? 0 : -1;
}

// The name is read as a C string and so ends at its first zero byte; none of the names passed here
// contains one.
Tag* named(const char* name, const Bytes& value) { return Tag::Create(std::string(name), value, true); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The known-tag table is filled once per process; the kernel is selected again for every
    // input.
    static const bool ready = [] {
        TagInfoMap::InitializeKnownTags();
        return true;
    }();
    (void)ready;
    TagInfoMap::SelectKernel(254);
    if (size < 1) return 0;
    // Splitting starts after the first byte, which holds the options.
    std::vector<Bytes> answers = kernel_fuzz::splitAnswers(data, size, 1);
    std::size_t next = 0;
    answersNow = &answers;
    nextNow = &next;

    kernel_fuzz::QueueProcess process;
    TagBase db;
    db.Clear();
    int state = 0;
    Bytes trace;
    KernelServices services{randomBytes, ioctl};
    {
        Emv emv;
        emv.services = &services;
        emv.database = &db;
        emv.process = &process;
        emv.kernelState = &state;
        emv.exchangeTrace = &trace;
        emv.kernelId = 0xFE;
        emv.localClock = [] { return std::time_t(1765700000); };
        emv.reset();
        // Keeps bits 0x01 and 0x08 of the first byte, then its top bit: a first byte of 0x99 gives
        // {0x09, 0x01}.
        db.SetTag(named("\xDF\x43", Bytes{std::uint8_t(data[0] & 0x09), std::uint8_t(data[0] >> 7)}));
        db.SetTag(named("\x9F\x1B", Bytes{0x00, 0x00, 0x27, 0x10}));
        db.SetTag(named("\xDF\x6E", Bytes{0x00, 0x00, 0x03, 0xE8}));
        db.SetTag(named("\xDF\x70", Bytes{0x20}));
        db.SetTag(named("\xDF\x6F", Bytes{0x50}));
        db.SetTag(named("\xDF\x81\x1E", Bytes{0x5A, 0x57}));

        const Bytes fci{0x84, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10, 0xA5, 0x03, 0x50, 0x01, 0x41};
        // The activation object carries the FCI under BF35 and the terminal's data under BF36;
        // both names are built with explicit length 2.
        Tag* act = Tag::Create(std::string("\xFF\x70", 2), true);
        act->Add(Tag::Create(std::string("\xBF\x35", 2), fci.data(), std::uint32_t(fci.size()), true));
        Tag* terminal = act->Add(Tag::Create(std::string("\xBF\x36", 2), true));
        terminal->Add(named("\x9F\x02", Bytes{0x00, 0x00, 0x00, 0x00, 0x10, 0x00}));
        terminal->Add(named("\x9A", Bytes{0x25, 0x12, 0x14}));
        // Bit 0x10 of the first byte picks 0x20 here instead of 0x00.
        terminal->Add(named("\x9C", Bytes{std::uint8_t((data[0] & 0x10) ? 0x20 : 0x00)}));
        emv.state_ct_started(act);
        // Each round first drains the signals the kernel queued for itself, then feeds one answer;
        // the 128-round cap ends a kernel that keeps waiting, and a state of 0 or used-up answers
        // end the loop sooner.
        for (int guard = 0; guard < 128; ++guard) {
            Tag* s = nullptr;
            while (state != 0 && process.pop(s)) emv.dispatch(state, s);
            if (state == 0 || next >= answers.size()) break;
            const Bytes a = nextAnswer();
            switch (state) {
            case Emv::WAIT_LANGUAGE:
                emv.dispatch(state, named("\xDF\x7E", a));
                break;
            case Emv::WAIT_ONLINE_PIN:
            case Emv::WAIT_OFFLINE_PIN:
                emv.dispatch(state, named("\xDF\x7C", a));
                break;
            case Emv::WAIT_DET: {
                // Creating from raw bytes can give null for bytes that do not parse; an empty FF75
                // is sent then, so the kernel still gets an event.
                Tag* det = Tag::Create(std::string("\xFF\x72", 2), a.data(), std::uint32_t(a.size()), true);
                emv.dispatch(state, det != nullptr ? det : Tag::Create(std::string("\xFF\x75", 2), true));
                break;
            }
            case Emv::WAIT_ONLINE_ANSWER:
            case Emv::WAIT_ADVICE1:
            case Emv::WAIT_REFERRAL:
            case Emv::WAIT_ADVICE3:
            case Emv::WAIT_REFUND_ONLINE_ANSWER: {
                // Unparsable authorisation responses become an empty FF70 for the same reason.
                Tag* answer = Tag::ParseAuthorizationResponseContact(a.data(), int(a.size()));
                emv.dispatch(state, answer != nullptr ? answer : Tag::Create(std::string("\xFF\x70", 2), true));
                break;
            }
            default:
                // Every other wait, including a card's answer, gets the bytes as DF78.
                emv.dispatch(state, Tag::Create(std::string("\xDF\x78", 2), a, true));
                break;
            }
        }
        // The kernel is reset before it is destroyed at the end of the block.
        emv.reset();
    }
    // nextNow is left pointing at a dead local, but nextAnswer checks answersNow first and so
    // never reads it.
    answersNow = nullptr;
    // Releases the tags made during this input.
    Tag::clearPool();
    return 0;
}
