// The shared card-response parser, the FCI of a selection, the AFL walk
// with its ODA data and the PAN from track 2 over arbitrary card bytes. The
// first byte picks the check; the contact kernel's dictionary judges the
// objects.
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "kernel_common/afl.h"
#include "kernel_common/card_response.h"
#include "kernel_common/track2.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_info.h"

using namespace kernel_common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = false;
    if (!ready) {
        TagInfoMap::InitializeKnownTags();
        ready = true;
    }
    TagInfoMap::SelectKernel(254);
    if (size < 1) return 0;
    const Bytes answer(data + 1, data + size);
    TagBase db;
    db.Clear();
    switch (data[0] % 6) {
    case 0:
        parseAndStoreResponse(answer, emvContactPolicy(db), db);
        break;
    case 1: {
        // A permissive policy: every primitive object accepted, FF not padding.
        ResponsePolicy any;
        std::list<Tag*> out, all;
        parseTemplateValue(answer.data(), std::uint32_t(answer.size()), std::string("\x77", 1), any, out, &all);
        parseTemplate(answer.data(), std::uint32_t(answer.size()), std::string("\x70", 1), any, out);
        break;
    }
    case 2: {
        Bytes list = answer;
        AflWalk walk(list);
        for (int steps = 0; !walk.empty() && steps < 1024; ++steps) {
            if (!walk.headValid() || !walk.headOdaCountFits()) {
                walk.dropHead();
                continue;
            }
            walk.advance();
        }
        break;
    }
    case 3: {
        Bytes oda;
        appendOdaRecord(oda, data[0] >> 3, answer);
        appendAipForOda(oda, Bytes{0x82}, answer);
        break;
    }
    case 4:
        if (Tag* fci = Tag::Create(std::string("\xBF\x35", 2), answer.data(), std::uint32_t(answer.size()), true)) {
            storeFci(fci, emvFciRule(&db));
            storeFci(fci, emvFciRule(Tag::Create(std::string("\xBF\x76", 2), true)));
        }
        break;
    default: {
        Bytes pan;
        panFromTrack2(answer, pan);
        break;
    }
    }
    Tag::clearPool();
    return 0;
}
