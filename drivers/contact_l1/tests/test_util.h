// Small helpers shared by the driver's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "card_sim.h"

namespace testutil {

// Appends TCK: the XOR of every byte from T0 on.
inline cardsim::bytes with_tck(cardsim::bytes atr) {
    std::uint8_t x = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    atr.push_back(x);
    return atr;
}

}  // namespace testutil
