#pragma once

#include <list>
#include <string>
#include <utility>

#include "sound_signals_export.h"

namespace sound {

// (frequency in Hz, duration in ms) pairs in playing order; empty means
// no tone at all.
using BeepingSequence = std::list<std::pair<int, int>>;

// The tones of sound `name` (a path without extension relative to the
// working directory, e.g. "sounds/paySound") for `variant`: from
// name_variant.json, else name.json, else the built-in tones. Never throws:
// a missing, unreadable or malformed file gives the built-in tones.
SOUND_SIGNALS_EXPORT BeepingSequence getBeepingSequence(const std::string& name, const std::string& variant);
// (2900, 200) for any name containing "paySound"; three tones otherwise.
SOUND_SIGNALS_EXPORT BeepingSequence getDefaultSequence(const std::string& name);
// "" for 0; otherwise at least 4 digits, decimal or lower-case hexadecimal.
SOUND_SIGNALS_EXPORT std::string getCodeAsText(unsigned short code, bool hex);

}  // namespace sound
