// The Mastercard kernel's card-response parsers over arbitrary bytes: the
// first byte picks the parser, the rest is the card's answer.
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_info.h"
#include "kernel_mastercard/mcl.h"

namespace {

class NullProcess : public mcl_local::Process {
public:
    void Send(int, Tag*) override {}
    Tag* GetCfg() override { return nullptr; }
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
        switch (data[0] % 5) {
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
        default:
            mcl.parseAndStoreFci(Tag::Create(std::string("\xBF\x35", 2), answer.data(),
                                             std::uint32_t(answer.size()), true));
            break;
        }
    }
    Tag::clearPool();
    return 0;
}
