// Plain-function interface of the contact-card level-1 driver: slot 0 is the
// cardholder's card slot, slots 1 and 2 are the two SAM slots.
//
// Results: 0 success (or, for the start functions, the length of the answer
// to reset); -8 failure; -9 no card (probe); -99 slot not started.
// Response buffers belong to the caller and must hold 300 bytes: no answer
// is ever longer (data and status word). Commands longer than 300 bytes are
// refused. The driver takes no locks: one exchange at a time.
// On boards whose two SAMs share one supply, stopping one SAM leaves the
// supply on while the other is started, and starting one while the other
// runs resets it without switching the supply.
//
// Settings, read from the environment when the driver is first used, each
// with the device's default:
//   BKR_CONTACT_L1_GPIO_ROOT    sysfs GPIO folder ("/sys/class/gpio")
//   BKR_CONTACT_L1_HWREVISION   board-revision file ("/etc/hwrevision")
//   BKR_CONTACT_L1_DEVICE_DIR   folder of the serial devices ("/dev")
//   BKR_CONTACT_L1_I2CSET       program setting the TA board's supply ("i2cset")
//   BKR_CONTACT_L1_ISO7816      "off": no ISO 7816 mode switch (ports without it)
//   BKR_CONTACT_L1_ATR_WAIT_US  wait for the first ATR byte (11200)
#pragma once

#include <cstdint>

#include "bkr_contact_l1_export.h"

extern "C" {

BKR_CONTACT_L1_EXPORT int contact_open();
BKR_CONTACT_L1_EXPORT int contact_close();
BKR_CONTACT_L1_EXPORT int contact_start();
BKR_CONTACT_L1_EXPORT int contact_stop();
BKR_CONTACT_L1_EXPORT int contact_probe();
BKR_CONTACT_L1_EXPORT int contact_apdu(const std::uint8_t* command, int length, std::uint8_t* response,
                                       int* response_length);
BKR_CONTACT_L1_EXPORT int contact_get_atr(std::uint8_t* buffer, int* length);

BKR_CONTACT_L1_EXPORT int sam_open(int slot);
BKR_CONTACT_L1_EXPORT int sam_close(int slot);
BKR_CONTACT_L1_EXPORT int sam_start(int slot);
BKR_CONTACT_L1_EXPORT int sam_stop(int slot);
BKR_CONTACT_L1_EXPORT int sam_apdu(int slot, const std::uint8_t* command, int length, std::uint8_t* response,
                                   int* response_length);
BKR_CONTACT_L1_EXPORT int sam_get_atr(int slot, std::uint8_t* buffer, int* length);

}  // extern "C"

// The longest answer (data and status word) any exchange returns.
constexpr int kContactMaxResponse = 300;

// 0x000B0001.
BKR_CONTACT_L1_EXPORT int contact_getversion();
// True for the SAM slots 1 and 2.
BKR_CONTACT_L1_EXPORT bool is_sam_valid(int slot);

namespace bkr_emvl1_ct {
// Timing check of the sleeps at the highest process priority; answers the
// result of restoring the previous priority.
BKR_CONTACT_L1_EXPORT int test();
}  // namespace bkr_emvl1_ct
