// The issuer's scripts that reach a kernel with the host's answer, and the
// Issuer Script Results that report them (5 bytes per script: the result,
// high nibble 0 not performed, 1 failed, 2 successful, then the script's
// identifier 9F18 or zeros).
#pragma once

#include <cstdint>
#include <list>
#include <vector>

class Tag;
class TagBase;

namespace kernel_common {

typedef std::vector<std::uint8_t> Bytes;

// Scripts, or a script's commands, in the order of their place in the
// host's message (the parse order each keeps); equal places keep their
// order.
void sortByOrder(std::list<Tag*>& tags);

// Appends the entry of each script, in list order, before any ran: result
// 00, then its identifier 9F18 when that has 4 bytes, else zeros.
void appendScriptResults(Bytes& results, const std::list<Tag*>& scripts);

// An issuer script command (86) a card can be sent: a whole command APDU,
// header to Le, 4 to 261 bytes. Any other fails its script unsent.
bool scriptCommandSendable(const Bytes& command);

// The scripts an activation carried, sorted, and the Issuer Script Results
// 9F5B holding their entries; 9F5B stays as it was without scripts.
void prefillScriptResults(TagBase* db, std::list<Tag*>& scripts);

}  // namespace kernel_common
