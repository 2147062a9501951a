// The Mastercard kernel's wait for the GENERATE AC answer fed arbitrary card
// answers. Input: byte 1 the Reference Control Parameter DF8114, byte 2 the
// IDS status DF8128, byte 3 flags (bit 1 relay resistance performed, bit 2
// balance reading after GENERATE AC, bit 3 objects to write after it, bits
// 5-6 the wait: first GENERATE AC, RECOVER AC, GENERATE AC after RECOVER AC,
// bit 7 torn log on), then the card's answers split at FF FF; a one-byte
// answer is a lost card with that level-1 code.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_core/apdu.h"
#include "kernel_core/process.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_info.h"
#include "kernel_mastercard/mcl.h"
#include "kernel_mastercard/torn_log.h"
#include "mcl_fuzz_process.h"

namespace {

using mcl_fuzz::Bytes;
using mcl_fuzz::QueueProcess;

using mcl_fuzz::tagName;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mcl_fuzz::selectMastercardTags();
    if (size < 3) return 0;
    std::vector<Bytes> answers = mcl_fuzz::splitAnswers(data, size, 3);
    const std::uint8_t flags = data[2];
    static const int kWaits[] = {Mcl::S9_WAIT_GAC1, Mcl::S10_WAIT_RECOVER_AC, Mcl::S11_WAIT_GAC2,
                                 Mcl::S9_WAIT_GAC1};

    QueueProcess process;
    TagBase db;
    db.Clear();
    int state = 0;
    Bytes trace;
    KernelServices services{mcl_fuzz::fixedRandom, nullptr};
    {
        Mcl mcl;
        mcl_fuzz::wireAndStart(mcl, process, db, state, trace, services);

        auto put = [&](std::uint32_t n, const Bytes& v) { db.SetTag(Tag::Create(tagName(n), v, true)); };
        put(0xDF8114, Bytes{data[0]});
        put(0xDF8128, Bytes{data[1]});
        put(0x95, Bytes{0x00, 0x00, 0x00, 0x00, std::uint8_t((flags & 0x01) ? 0x02 : 0x00)});
        put(0x5A, Bytes{0x54, 0x13, 0x33, 0x00, 0x89, 0x01, 0x00, 0x11});
        put(0x9F37, Bytes{0x01, 0x02, 0x03, 0x04});
        put(0x9F51, Bytes{0x9F, 0x37, 0x04});
        put(0x9F7D, Bytes(8, 0x11));
        put(0x9F5D, Bytes{0x01, std::uint8_t((flags & 0x02) ? 0x02 : 0x00)});
        put(0xDF8105, Bytes{});
        put(0x9F6E, Bytes{0x00, 0x00, 0x00, 0x00, 0x00});
        for (std::uint32_t n : {0xDF8301u, 0xDF8302u}) put(n, Bytes{1, 2, 3, 4});
        for (std::uint32_t n : {0xDF8303u, 0xDF8304u, 0xDF8305u}) put(n, Bytes{0, 0x10});
        if (flags & 0x40) put(0xDF811D, Bytes{0x01});
        if (flags & 0x04) {
            Tag* after = Tag::Create(tagName(0xFF8103), true);
            mcl.tagsToWriteYetAfterGenAc.push_back(after->Add(Tag::Create(tagName(0x9F50), Bytes(6, 0x01), true)));
            mcl.tagsToWriteYetAfterGenAc.push_back(after->Add(Tag::Create(tagName(0xDF8101), Bytes{0x01}, true)));
            db.SetTag(after);
        }
        state = kWaits[(flags >> 4) & 0x03];
        if (state != Mcl::S9_WAIT_GAC1) {
            Tag* record = Tag::Create(tagName(0xFF8101), true);
            record->Add(Tag::Create(tagName(0x5A), Bytes{0x54, 0x13, 0x33, 0x00, 0x89, 0x01, 0x00, 0x11}, true));
            record->Add(Tag::Create(tagName(0xDF8128), Bytes{data[1]}, true));
            torn.AddRecord(record);
            mcl.tornRecordPosition = torn.Begin();
            mcl.tornRecord = Tag::Clone(torn.Begin()->record);
        }

        mcl_fuzz::feedAnswers(mcl, process, state, answers);
        mcl.stopTimer();
        while (torn.PopOldestRecord() != nullptr) {
        }
    }
    Tag::clearPool();
    return 0;
}
