// The one road of the facade's payment functions; not part of the
// library's interface.
#pragma once

#include <cstdint>

#include "kernel_api/kernel_api.h"

namespace KernelApi {

// One entry-point payment function: (request, length, outcome buffer) ->
// bytes written.
typedef int (*PaymentFunction)(const std::uint8_t* data, int len, std::uint8_t* out);
// Runs one payment function over a zeroed kPaymentBufferSize buffer and
// returns makeFinalOutcome of what it wrote; a result above the buffer
// size (or negative) counts as nothing written. The payment functions are
// this over their entry-point functions.
Bytes runPayment(PaymentFunction function, const Bytes& request, bool reportLength = false);

// The entry-point functions behind the five payment functions, in the
// order of the facade's table; a test may put its own in their place.
struct PaymentEntries {
    PaymentFunction directContactless, contactless, contact, contactlessClean, contactClean;
};
extern PaymentEntries paymentEntries;

}  // namespace KernelApi
