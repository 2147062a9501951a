// The exception boundary between the plain functions and a backend: every
// exception ends here as the function's failure value.
#pragma once

#include <cstdint>

#include "abstract.h"

namespace bkr_emvl1_ct {

using sys::hardware::abstract;

int probe_scr(abstract& backend, std::uint8_t slot);  // 0 present, -9 absent, -8 failure
int open_scr(abstract& backend, std::uint8_t slot);
int close_scr(abstract& backend, std::uint8_t slot);
int start_scr(abstract& backend, std::uint8_t slot);
int stop_scr(abstract& backend, std::uint8_t slot);
int apdu(abstract& backend, std::uint8_t slot, const std::uint8_t* command, int length, std::uint8_t* response,
         int* response_length);
int get_atr(abstract& backend, std::uint8_t slot, std::uint8_t* buffer, int* length);

}  // namespace bkr_emvl1_ct
