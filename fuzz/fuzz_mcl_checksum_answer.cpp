// The Mastercard kernel's wait for the COMPUTE CRYPTOGRAPHIC CHECKSUM answer
// in mag-stripe mode fed arbitrary card answers. Input: byte 1 flags (bit 1
// on-device cardholder verification, bit 2 the card has Track 1 Data, bit 3
// an amount above the CVM limit), byte 2 the number of unpredictable digits
// (mod 9), then the card's answers split at FF FF; a one-byte answer is a
// lost card with that level-1 code.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_mastercard/mcl.h"
#include "mcl_fuzz_process.h"

namespace {

using mcl_fuzz::Bytes;
using mcl_fuzz::QueueProcess;

using mcl_fuzz::tagName;

Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mcl_fuzz::selectMastercardTags();
    if (size < 2) return 0;
    const std::uint8_t flags = data[0];
    std::vector<Bytes> answers = mcl_fuzz::splitAnswers(data, size, 2);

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
        put(0x9F6B, Bytes{0x54, 0x13, 0x33, 0x00, 0x89, 0x02, 0x00, 0x11, 0xD4, 0x91, 0x22, 0x01, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x0F});
        put(0x9F65, Bytes{0x00, 0x0E});
        put(0x9F66, Bytes{0x07, 0xF0});
        put(0x9F67, Bytes{0x03});
        put(0x9F6A, Bytes{0x00, 0x00, 0x92, 0x40});
        if (flags & 0x02) {
            put(0x56, text("B5413330089020011^TEST/CARD^491220100000000000000"));
            put(0x9F62, Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x0E});
            put(0x9F63, Bytes{0x00, 0x00, 0x00, 0x00, 0x07, 0xF0});
            put(0x9F64, Bytes{0x03});
        }
        put(0x9F02, Bytes{0x00, 0x00, 0x00, 0x00, std::uint8_t((flags & 0x04) ? 0x60 : 0x10), 0x00});
        put(0xDF8126, Bytes{0x00, 0x00, 0x00, 0x00, 0x50, 0x00});
        mcl.nUN = std::uint8_t(data[1] % 9);
        state = (flags & 0x01) ? Mcl::S14_WAIT_CCC2 : Mcl::S13_WAIT_CCC1;

        mcl_fuzz::feedAnswers(mcl, process, state, answers);
        mcl.stopTimer();
    }
    Tag::clearPool();
    return 0;
}
