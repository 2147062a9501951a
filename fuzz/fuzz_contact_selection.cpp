// Contact selection's readers of card answers, fed arbitrary bytes: the
// payment system environment's FCI, a directory record and an
// application's FCI.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "process_contact_s.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::vector<std::uint8_t> answer(data, data + size);
    entry::contact::Fci fci;
    if (entry::contact::parsePse(answer, fci) && (fci.directorySfi < 1 || fci.directorySfi > 10)) __builtin_trap();
    if (entry::contact::parseAdf(answer, fci) && (fci.dfName.size() < 5 || fci.dfName.size() > 16 || fci.priority.size() > 1))
        __builtin_trap();
    for (const auto& e : entry::contact::parsePseRecord(answer))
        if (e.adf.empty() && e.label.empty()) __builtin_trap();
    return 0;
}
