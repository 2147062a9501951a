// The Gemalto kernel fed arbitrary card answers through a whole
// transaction: the input is split at 0xFF 0xFF into the answers to its
// commands in turn (GET DATA, PUT DATA, GET PROCESSING OPTIONS, READ
// RECORD, INTERNAL AUTHENTICATE, GENERATE AC, script commands); a missing
// answer is a level-1 error. The first byte chooses the transaction: a
// payment, the offline authentication transaction, data retrieval, data
// element update, or a second tap with the issuer's scripts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_core/apdu.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_info.h"
#include "kernel_fuzz_process.h"
#include "kernel_gemalto/gemalto.h"

namespace {

using kernel_fuzz::Bytes;

Tag* object(const char* name, std::size_t nameLength, const Bytes& value) {
    return Tag::Create(std::string(name, nameLength), value, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        TagInfoMap::InitializeKnownTags();
        return true;
    }();
    (void)ready;
    TagInfoMap::SelectKernel(252);
    if (size < 1) return 0;
    const std::uint8_t choice = data[0];
    const std::vector<Bytes> answers = kernel_fuzz::splitAnswers(data, size, 1);
    static const std::uint8_t kTypes[] = {0x00, 0x31, 0x78, 0x79};
    const std::uint8_t type = kTypes[choice & 0x03];
    const bool secondTap = (choice & 0x04) != 0;

    kernel_fuzz::QueueProcess process;
    TagBase db;
    db.Clear();
    int state = 0;
    Bytes trace;
    KernelServices services{kernel_fuzz::countingRandom, nullptr};
    {
        Gemalto gmt;
        Tag* combination = Tag::Create(std::string("\xBF\x2E", 2), true);
        Tag* ff0f = combination->Add(Tag::Create(std::string("\xFF\x0F", 2), true));
        ff0f->Add(object("\xDF\x14", 2, Bytes{std::uint8_t(choice & 0x1F), 0, 0, 0, 0}));
        gmt.localClock = [] { return std::time_t(1765700000); };
        gmt.selectedCombination = &combination;
        kernel_fuzz::wire(gmt, 252, process, db, state, trace, services);
        // The templates a terminal may give for retrieval and update.
        gmt.terminalParametersHook = [](Tag* bf76) {
            bf76->Add(Tag::Create(std::string("\xBF\x71", 2), Bytes{0x9F, 0x70, 0x06, 0x9F, 0x50, 0x06, 0xDF, 0x01, 0x00}));
            bf76->Add(Tag::Create(std::string("\xBF\x70", 2),
                                  Bytes{0xA2, 0x04, 0x9F, 0x4D, 0x01, 0x01, 0xA3, 0x04, 0x9F, 0x4D, 0x01, 0x02, 0xA4,
                                        0x07, 0x85, 0x01, 0x20, 0x9F, 0x4D, 0x01, 0x03}));
        };
        db.SetTag(object("\xDF\x81\x10", 3, Bytes{std::uint8_t(0x10 | (choice & 0xC0))}));
        db.SetTag(object("\xDF\x81\x02", 3, Bytes{0x16, 0x00, 0x90, 0x49, 0x69}));
        db.SetTag(object("\xDF\x81\x0B", 3, Bytes{0x31}));
        db.SetTag(object("\x9F\x1A", 2, Bytes{0x06, 0x43}));
        db.SetTag(object("\x8D", 1, Bytes{0x8A, 0x02, 0x95, 0x05}));

        Tag* act = Tag::Create(std::string("\xFF\x70", 2), true);
        const Bytes fci{0x84, 0x07, 0xA0, 0x00, 0x00, 0x03, 0x41, 0x10, 0x10, 0xA5, 0x0A, 0x50, 0x01, 0x47,
                        0x9F, 0x38, 0x05, 0x9F, 0x02, 0x06, 0x9F, 0x37, 0x04};
        act->Add(Tag::Create(std::string("\xBF\x35", 2), fci, true));
        Tag* terminal = act->Add(Tag::Create(std::string("\xBF\x36", 2), true));
        terminal->Add(object("\x9F\x02", 2, Bytes{0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
        terminal->Add(object("\x9C", 1, Bytes{type}));
        terminal->Add(object("\x5F\x2A", 2, Bytes{0x06, 0x43}));
        terminal->Add(object("\x9A", 1, Bytes{0x25, 0x12, 0x14}));
        if (secondTap) {
            terminal->Add(object("\x8A", 1, Bytes{0x30, 0x30}));
            terminal->Add(object("\x91", 1, Bytes(8, 0x11)));
            terminal->Add(Tag::Create(std::string("\x71", 1),
                                      Bytes{0x86, 0x04, 0x84, 0x24, 0x00, 0x00, 0x86, 0x04, 0x84, 0x24, 0x00, 0x01}));
            terminal->Add(Tag::Create(std::string("\x72", 1), Bytes{0x86, 0x04, 0x80, 0xDA, 0x00, 0x00}));
        }
        gmt.state_started_gemalto(act);
        std::size_t next = 0;
        for (int guard = 0; guard < 64 && state != 0; ++guard) {
            Tag* s = nullptr;
            while (state != 0 && process.pop(s)) gmt.dispatch(state, s);
            if (state == 0) break;
            if (next < answers.size()) gmt.dispatch(state, Tag::Create(std::string("\xDF\x78", 2), answers[next++], true));
            else gmt.dispatch(state, Tag::CreateL1RSP(1));
        }
    }
    Tag::clearPool();
    return 0;
}
