// The Mastercard kernel's start and reading states fed arbitrary card
// answers: the input is split at 0xFF 0xFF into the GET PROCESSING OPTIONS
// answer and the answers to the commands that follow (EXCHANGE RELAY
// RESISTANCE DATA, READ RECORD, GET DATA, PUT DATA, GENERATE AC, COMPUTE
// CRYPTOGRAPHIC CHECKSUM); the first byte is the kernel configuration DF811B.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel_core/process.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/apdu.h"
#include "kernel_core/tag_info.h"
#include "kernel_mastercard/mcl.h"
#include "mcl_fuzz_process.h"

namespace {

using mcl_fuzz::Bytes;
using mcl_fuzz::QueueProcess;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mcl_fuzz::selectMastercardTags();
    if (size < 1) return 0;
    std::vector<Bytes> answers = mcl_fuzz::splitAnswers(data, size, 1);

    QueueProcess process;
    TagBase db;
    db.Clear();
    int state = 0;
    Bytes trace;
    KernelServices services{kernel_fuzz::countingRandom, nullptr};
    {
        Mcl mcl;
        mcl_fuzz::wire(mcl, process, db, state, trace, services);
        db.SetTag(Tag::Create(std::string("\xDF\x81\x1B", 3), Bytes{data[0]}, true));
        // A contactless limit above the amount, so reading reaches GENERATE AC.
        db.SetTag(Tag::Create(std::string("\xDF\x81\x24", 3), Bytes{0x00, 0x00, 0x00, 0x10, 0x00, 0x00}, true));

        const Bytes fci{0x84, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10};
        Tag* act = Tag::Create(std::string("\xFF\x70", 2), true);
        act->Add(Tag::Create(std::string("\xBF\x35", 2), fci.data(), std::uint32_t(fci.size()), true));
        Tag* terminal = act->Add(Tag::Create(std::string("\xBF\x36", 2), true));
        terminal->Add(Tag::Create(std::string("\x9F\x02", 2), Bytes{0x00, 0x00, 0x00, 0x00, 0x10, 0x00}, true));
        terminal->Add(Tag::Create(std::string("\x9A", 1), Bytes{0x25, 0x12, 0x14}, true));
        mcl.state_started_k2(act);
        std::size_t next = 0;
        Apdu::TimeTaken = 9000;
        for (int guard = 0; guard < 64; ++guard) {
            Tag* s = nullptr;
            while (state != 0 && process.pop(s)) mcl.dispatch(state, s);
            if (state == 0 || next >= answers.size()) break;
            mcl.dispatch(state, Tag::Create(std::string("\xDF\x78", 2), answers[next++], true));
        }
        mcl.stopTimer();
    }
    Tag::clearPool();
    return 0;
}
