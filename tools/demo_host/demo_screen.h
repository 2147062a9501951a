#pragma once
// The demo host's wait-card screen, which the screen's tests draw too.

#include <zu/tq/protocol_types.h>

namespace demo {

const char* const kCardInfoCaption = "Card info";
const char* const kSbpPayCaption = "SBP pay";
const char* const kWaitCardQrText = "https://pay.example/order/42";
// 120 pixels square, centred in the free band of the 320 x 480 screen
// between the text and the "SBP pay" button, clear of both.
const zu::tq::QrCodeScreenCoord kWaitCardQr{120, 100, 215};

}  // namespace demo
