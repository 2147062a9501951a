// The Visa kernel fed arbitrary card answers. The first byte sets the
// terminal: bit 01 a transit terminal, 02 mag-stripe (MSD) qualifiers too,
// 04 the issuer update of a second tap, 08 data asked for the terminal
// after the records, 10/20/40 the MSD options (track 1, track 2, CVN 17
// record). The rest is split at FF FF: on a second tap the first part is
// the issuer's answer (BF36 content) and the others answer EXTERNAL
// AUTHENTICATE and the script commands; otherwise they answer GET
// PROCESSING OPTIONS, READ RECORD, and serve as the terminal's DET.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_fuzz_process.h"
#include "kernel_visa/qvsdc.h"

namespace {

using kernel_fuzz::Bytes;

Tag* tag(const char* name, const Bytes& value) { return Tag::Create(std::string(name), value, true); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kernel_fuzz::selectKernelTags(3);
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    std::vector<Bytes> answers = kernel_fuzz::splitAnswers(data, size, 1);

    kernel_fuzz::QueueProcess process;
    TagBase db;
    db.Clear();
    int state = 0;
    Bytes trace;
    KernelServices services{kernel_fuzz::countingRandom, nullptr};
    std::uint16_t category = (mode & 0x01) ? 1 : 0x22;
    Tag* combination = nullptr;
    {
        Qvsdc qvsdc;
        kernel_fuzz::wire(qvsdc, 3, process, db, state, trace, services);
        qvsdc.selectedCombination = &combination;
        qvsdc.m_terminal_category = &category;
        qvsdc.localClock = [] { return std::time_t(1765700000); };

        Tag* act = Tag::Create(std::string("\xFF\x70", 2), true);
        std::size_t next = 0;
        if (mode & 0x04) {
            Tag* request = Tag::Create(std::string("\xBF\x36", 2), answers[next].data(),
                                       std::uint32_t(answers[next].size()), true);
            ++next;
            if (request == nullptr) request = Tag::Create(std::string("\xBF\x36", 2), true);
            request->Add(tag("\x9F\x46", {}));
            act->Add(request);
            qvsdc.k3issuer_update_processing(act);
        } else {
            combination = act->Add(Tag::Create(std::string("\xBF\x2E", 2), true));
            combination->Add(tag("\x4F", {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10}));
            const Bytes fci = {0x84, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10, 0xA5, 0x0D, 0x9F, 0x38, 0x0A,
                               0x9F, 0x66, 0x04, 0x9F, 0x02, 0x06, 0x9F, 0x37, 0x04, 0x00};
            act->Add(Tag::Create(std::string("\xBF\x35", 2), fci.data(), std::uint32_t(fci.size() - 1), true));
            Tag* terminal = act->Add(Tag::Create(std::string("\xBF\x36", 2), true));
            terminal->Add(tag("\x9F\x02", {0x00, 0x00, 0x00, 0x00, 0x02, 0x00}));
            terminal->Add(tag("\x9A", {0x25, 0x12, 0x14}));
            db.SetTag(tag("\x9F\x66", {std::uint8_t((mode & 0x02) ? 0xB6 : 0x36), 0x00, 0x40, 0x00}));
            db.SetTag(tag("\xDF\x81\x1B", {std::uint8_t(mode & 0x70)}));
            db.SetTag(tag("\x5F\x2A", {0x06, 0x43}));
            if (mode & 0x08) db.SetTag(tag("\xDF\x81\x1E", {0x5A, 0x9F, 0x02, 0x57}));
            qvsdc.state_started_k3(act);
        }
        for (int guard = 0; guard < 64; ++guard) {
            Tag* s = nullptr;
            while (state != 0 && process.pop(s)) qvsdc.dispatch(state, s);
            if (state == 0 || next >= answers.size()) break;
            const Bytes& a = answers[next++];
            Tag* signal = state == Qvsdc::WAIT_DET
                              ? Tag::Create(std::string("\xFF\x72", 2), a.data(), std::uint32_t(a.size()), true)
                              : Tag::Create(std::string("\xDF\x78", 2), a, true);
            if (signal != nullptr) qvsdc.dispatch(state, signal);
        }
    }
    Tag::clearPool();
    return 0;
}
