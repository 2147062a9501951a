// Command data the kernels build alike for the card.
#pragma once

#include <cstdint>
#include <vector>

namespace kernel_common {

typedef std::vector<std::uint8_t> Bytes;

// The Command Template 83 around DOL related data, as GET PROCESSING
// OPTIONS (and GET MAG STRIPE DATA) carry it: 83, the BER length, the data;
// 83 00 for no data. A short command carries at most 255 bytes of it: for
// more, the command builders give no command and each kernel ends the
// transaction by its own rules.
Bytes commandTemplate(const Bytes& dolData);

}  // namespace kernel_common
