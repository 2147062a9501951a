// The UnionPay kernel fed arbitrary card answers. The first byte sets the
// terminal: bit 01 an offline-only reader, 02 a reader with a contact chip,
// 04 the entry point's qualifiers for an amount above the floor limit, 08 an
// amount above the CVM limit, 10 an FCI without the PDOL's 9F66. The rest is
// split at FF FF into the answers to GET PROCESSING OPTIONS and READ RECORD;
// an empty answer stands for a lost card.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_fuzz_process.h"
#include "kernel_unionpay/union_pay.h"

namespace {

using kernel_fuzz::Bytes;

Tag* tag(const char* name, const Bytes& value) { return Tag::Create(std::string(name), value, true); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kernel_fuzz::selectKernelTags(7);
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
    {
        UnionPay upay;
        kernel_fuzz::wire(upay, 7, process, db, state, trace, services);
        upay.selectedCombination = &combination;
        upay.localClock = [] { return std::time_t(1765700000); };

        Tag* act = Tag::Create(std::string("\xFF\x70", 2), true);
        combination = act->Add(Tag::Create(std::string("\xBF\x2E", 2), true));
        combination->Add(tag("\x4F", {0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x01, 0x01}));
        Tag* ff0f = combination->Add(Tag::Create(std::string("\xFF\x0F", 2), true));
        if (mode & 0x04) ff0f->Add(tag("\xDF\x14", {0x00, 0x36, 0x80, 0x40, 0x00}));
        const std::uint8_t ttq = (mode & 0x10) ? 0x5F : 0x66;
        const Bytes fci = {0x84, 0x08, 0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x01, 0x01, 0xA5, 0x10, 0x9F, 0x38,
                           0x0D, 0x9F, ttq,  0x04, 0x9F, 0x02, 0x06, 0x5F, 0x2A, 0x02, 0x9F, 0x37, 0x04};
        act->Add(Tag::Create(std::string("\xBF\x35", 2), fci.data(), std::uint32_t(fci.size()), true));
        Tag* terminal = act->Add(Tag::Create(std::string("\xBF\x36", 2), true));
        terminal->Add(tag("\x9F\x02", {0x00, 0x00, 0x00, std::uint8_t((mode & 0x08) ? 0x09 : 0x00), 0x01, 0x00}));
        terminal->Add(tag("\x9A", {0x25, 0x12, 0x14}));
        terminal->Add(tag("\x5F\x2A", {0x06, 0x43}));
        std::uint8_t ttq1 = 0x26;
        if (mode & 0x01) ttq1 |= 0x08;
        if (mode & 0x02) ttq1 |= 0x10;
        db.SetTag(tag("\x9F\x66", {ttq1, 0x00, 0x40, 0x00}));
        db.SetTag(tag("\xDF\x81\x26", {0x00, 0x00, 0x00, 0x05, 0x00, 0x00}));
        upay.state_started_upay(act);

        kernel_fuzz::answerUntilEnd(upay, state, process, answers);
    }
    Tag::clearPool();
    return 0;
}
