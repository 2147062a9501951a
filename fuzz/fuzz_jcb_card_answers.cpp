// The JCB kernel fed arbitrary card answers. The first byte sets the
// reader: its combination options (DF8103 byte 1: legacy, EMV, mag-stripe,
// random selection, exception file, CDA) with bit 40 the issuer update
// offered; bit 80 starts in recovery of a torn transaction. The rest is split
// at FF FF into the answers to the kernel's commands in turn (ECHO, GET
// PROCESSING OPTIONS, READ RECORD, GENERATE AC or GET MAG STRIPE DATA); an
// empty answer stands for a lost card.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "jcb_dictionary.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_fuzz_process.h"
#include "kernel_jcb/jcb.h"

namespace {

using kernel_fuzz::Bytes;

Tag* tag(const std::string& name, const Bytes& value) { return Tag::Create(name, value, true); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kernel_fuzz::selectKernelTags(5);
    jcb_test::addKernel5Rows();
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const std::vector<Bytes> answers = kernel_fuzz::splitAnswers(data, size, 1);

    kernel_fuzz::QueueProcess process;
    TagBase db;
    db.Clear();
    int state = 0;
    Bytes trace;
    KernelServices services{kernel_fuzz::countingRandom, nullptr};
    Tag* combination = nullptr;
    Jcb::jcb_online_transaction_context.clear();
    Jcb::jcb_recovery_context.clear();
    if (mode & 0x80) Jcb::jcb_recovery_context = {0xFF, 0x81, 0x01, 0x05, 0x57, 0x03, 0x35, 0x40, 0x00};
    {
        Jcb jcb;
        kernel_fuzz::wire(jcb, 5, process, db, state, trace, services);
        jcb.selectedCombination = &combination;
        jcb.localClock = [] { return std::time_t(1765700000); };

        Tag* act = Tag::Create(std::string("\xFF\x70", 2), true);
        combination = act->Add(Tag::Create(std::string("\xBF\x2E", 2), true));
        const Bytes fci = {0x84, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x65, 0x10, 0x10, 0xA5, 0x0D, 0x9F, 0x38, 0x0A,
                           0x9F, 0x52, 0x01, 0x9F, 0x02, 0x06, 0x9F, 0x37, 0x04, 0x00};
        act->Add(Tag::Create(std::string("\xBF\x35", 2), fci.data(), std::uint32_t(fci.size() - 1), true));
        Tag* terminal = act->Add(Tag::Create(std::string("\xBF\x36", 2), true));
        terminal->Add(tag(std::string("\x9F\x02", 2), {0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
        terminal->Add(tag(std::string("\x9A", 1), {0x25, 0x12, 0x14}));
        terminal->Add(tag(std::string("\x9C", 1), {0x00}));
        db.SetTag(tag(std::string("\xDF\x81\x03", 3), {std::uint8_t(mode & 0x3F), std::uint8_t((mode >> 6) & 0x01)}));
        db.SetTag(tag(std::string("\x9F\x35", 2), {0x22}));
        db.SetTag(tag(std::string("\xDF\x81\x23", 3), {0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
        db.SetTag(tag(std::string("\xDF\x81\x40", 3), {0x70, 0x00, 0x00}));
        db.SetTag(tag(std::string("\xDF\x81\x41", 3), {0x00, 0x00, 0x00, 0x00, 0x50, 0x00}));
        db.SetTag(tag(std::string("\xDF\x81\x42", 3), {0x20}));
        jcb.state_started_jcb(act);

        kernel_fuzz::answerUntilEnd(jcb, state, process, answers);
    }
    Jcb::jcb_online_transaction_context.clear();
    Jcb::jcb_recovery_context.clear();
    Tag::clearPool();
    return 0;
}
