#pragma once
// The mag-stripe answer of a Mastercard card or phone to COMPUTE
// CRYPTOGRAPHIC CHECKSUM, kept apart from the scheme-neutral card engine.
#include <cstdint>
#include <functional>

#include "cardsim/emv_profile.h"

namespace cardsim {

// Keyed function of the card (label, input) -> at least 2 bytes.
using CardMac = std::function<Bytes(const Bytes& label, const Bytes& input)>;

// Template 77 with the CVC3 values (from the card key over the counter and
// the UDOL data), the counter and, where the profile gives one, the POS
// cardholder interaction information. `holderVerified` is the phone's own
// memory across taps: a phone asked for a verified holder (Mobile Support
// Indicator in the UDOL data) first answers "see phone" without CVC3 and
// has its holder verified by the next tap. Empty when the UDOL data do not
// fit the card's UDOL.
Bytes mastercardChecksumAnswer(const EmvApplication& app, const Bytes& udolData, std::uint16_t atc,
                               bool& holderVerified, const CardMac& mac);

}  // namespace cardsim
