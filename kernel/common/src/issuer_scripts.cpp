/*
 * Orders issuer scripts and prefills 9F5B with one 5-byte result per script: a 00 byte, then the
 * script's 4-byte 9F18 identifier, or four zeros when it is absent or of another length.
 */
#include "kernel_common/issuer_scripts.h"

#include "kernel_common/database.h"
#include "kernel_core/logging.h"
#include "kernel_core/tag.h"

namespace kernel_common {

void sortByOrder(std::list<Tag*>& tags) {
    // std::list::sort is stable, so scripts with equal order keep their relative order.
    tags.sort([](const Tag* a, const Tag* b) { return a->order < b->order; });
}

void appendScriptResults(Bytes& results, const std::list<Tag*>& scripts) {
    for (Tag* script : scripts) {
        Tag* id = script != nullptr ? script->Find(tn(0x9F18)) : nullptr;
        results.push_back(0x00);
        if (id != nullptr && id->value.size() == 4) results.insert(results.end(), id->value.begin(), id->value.end());
        else results.insert(results.end(), 4, 0x00);
    }
}

// Accepts 4 to 261 bytes: a 4-byte header, up to 255 data bytes plus their length byte, and one
// more byte.
bool scriptCommandSendable(const Bytes& command) { return command.size() >= 4 && command.size() <= 5 + 255 + 1; }

void prefillScriptResults(TagBase* db, std::list<Tag*>& scripts) {
    // With no scripts, 9F5B is not written at all.
    if (scripts.empty()) return;
    LX2_DEBUG("SORTING ISSUER SCRIPTS\n");
    sortByOrder(scripts);
    for (const Tag* script : scripts) LX2_DEBUG("Index = %d\n", int(script->order));
    Bytes results;
    appendScriptResults(results, scripts);
    put(db, 0x9F5B, results);
}

}  // namespace kernel_common
