// The Mastercard kernel's card-response parsers over arbitrary bytes: the
// first byte picks the parser, the rest is the card's answer.
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "kernel_core/process.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_info.h"
#include "kernel_mastercard/mcl.h"

namespace {

// Drives the Mastercard kernel's card-response parsers and track assembly with one input: the
// first byte, taken mod 8, picks the case, and the rest is the card's answer. An Mcl is wired to a
// fresh TagBase, a state int, a trace vector and a NullProcess that drops whatever is sent. Its
// manager returns a null configuration and discards sends. The Mcl lives in an inner scope, so it
// is destroyed before clearPool runs. Known tags load on the first call, and kernel 2 is selected
// on every call.
Tag* noConfig = nullptr;
Tag** getCfg() { return &noConfig; }
void sendNowhere(int, int, Tag*) {}
// The fields are the configuration getter, the send sink, and three null entries.
_PROCESS_MANAGER_INTERFACE harnessManager{getCfg, sendNowhere, nullptr, nullptr, nullptr};

class NullProcess : public Process {
public:
    NullProcess() : Process(PROCESS_K, &harnessManager) {}
    void Send(int, Tag*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = false;
    if (!ready) {
        TagInfoMap::InitializeKnownTags();
        ready = true;
    }
    TagInfoMap::SelectKernel(2);
    if (size < 1) return 0;
    // This is static, so a single process serves every run.
    static NullProcess process;
    TagBase db;
    db.Clear();
    int state = 0;
    std::vector<std::uint8_t> trace;
    {
        Mcl mcl;
        mcl.database = &db;
        mcl.process = &process;
        mcl.kernelState = &state;
        mcl.exchangeTrace = &trace;
        mcl.kernelId = 2;
        const std::vector<std::uint8_t> answer(data + 1, data + size);
        std::list<Tag*> out, all;
        bool ok = false;
        // No case handles 4, so for example a first byte of 0x0C (12 % 8 = 4) falls to the default
        // and parses an FCI.
        switch (data[0] % 8) {
        case 0:
            mcl.parseAndStoreGpoResponse(answer);
            break;
        case 1:
            mcl.parseAndStoreCardResponseTag(answer);
            break;
        case 2:
            mcl.parseCardResponseHelper(answer.data(), std::uint32_t(answer.size()), std::string("\x70", 1), out);
            break;
        case 3:
            mcl.parseCardResponseTagsExt(answer.data(), std::uint32_t(answer.size()), std::string("\x77", 1), out,
                                         &all);
            break;
        case 5:
            Mcl::getDiscretionaryDataFromTrack1(answer, ok);
            Mcl::getDiscretionaryDataFromTrack2(answer, ok);
            break;
        case 6:
        case 7: {
            // The answer as the card's tracks, with every bit map position set.
            const std::vector<std::uint8_t> all(6, 0xFF);
            // Each name is built from a C string, so it ends at its first NUL; none of these names
            // contains one.
            for (const char* name : {"\x9F\x6B", "\x56", "\x57"}) {
                db.SetTag(Tag::Create(std::string(name), answer, true));
            }
            for (const char* name : {"\x9F\x62", "\x9F\x63", "\x9F\x65", "\x9F\x66", "\x9F\x60", "\x9F\x61",
                                     "\x9F\x36", "\x9F\x6A", "\xDF\x83\x02", "\xDF\x83\x06"}) {
                db.SetTag(Tag::Create(std::string(name), all, true));
            }
            // The selector byte is reused as 9F67, 9F64, nUN and the assembly arguments; for
            // example 0x06 takes case 6 with nUN 6 and passes 0 to AssembleTrack2EquivalentData.
            db.SetTag(Tag::Create(std::string("\x9F\x67"), std::vector<std::uint8_t>{data[0]}, true));
            db.SetTag(Tag::Create(std::string("\x9F\x64"), std::vector<std::uint8_t>{data[0]}, true));
            mcl.nUN = data[0];
            mcl.assembleTrack2Data(data[0]);
            mcl.AssembleTrack1Data(data[0]);
            mcl.AssembleTrack2EquivalentData(data[0] & 1);
            break;
        }
        default:
            mcl.parseAndStoreFci(Tag::Create(std::string("\xBF\x35", 2), answer.data(),
                                             std::uint32_t(answer.size()), true));
            break;
        }
    }
    Tag::clearPool();
    return 0;
}
