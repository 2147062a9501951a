#pragma once
// Level-1 adapters of the facade over the contact-card driver and the
// contactless level-1 library, the random source (HMAC-DRBG) and the
// contactless card-removal time-out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel_api_export.h"

struct mbedtls_entropy_context;
struct mbedtls_hmac_drbg_context;
struct _L1_API;

namespace KernelApi {
namespace Reader {

typedef std::vector<std::uint8_t> Bytes;

// Answer buffer sizes handed to the level-1 libraries.
constexpr std::size_t kContactlessAnswerSize = 2048;
constexpr std::size_t kContactAnswerSize = 300;

KERNEL_API_EXPORT extern std::int32_t contactlessCardRemovalTimeout;
// The generator behind randomBytes, and the level-1 tables init registers.
KERNEL_API_EXPORT extern mbedtls_entropy_context entropy;
KERNEL_API_EXPORT extern mbedtls_hmac_drbg_context hmac_drbg;
KERNEL_API_EXPORT extern _L1_API cs;
KERNEL_API_EXPORT extern _L1_API ct;

// The entropy callback init seeds the generator from (mbedtls_entropy_func
// unless a test sets a failing one).
KERNEL_API_NO_EXPORT extern int (*entropySource)(void*, unsigned char*, std::size_t);
// Seeds the generator and registers the level-1 tables; -8 when seeding
// fails, and then no random bytes are given until a seeding succeeds.
KERNEL_API_EXPORT int init();
KERNEL_API_EXPORT void done();
// n bytes from the generator; empty for n <= 0 or a generator failure.
KERNEL_API_EXPORT Bytes randomBytes(int n);
KERNEL_API_EXPORT int contactlessSetCardRemovalTimeout(int timeout);
KERNEL_API_EXPORT int contactlessSetLogLevel(int level);
KERNEL_API_EXPORT int contactSetLogLevel(int level);
KERNEL_API_EXPORT int contactlessGetVersion();
KERNEL_API_EXPORT int contactGetVersion();

KERNEL_API_EXPORT int contactlessOpen();
KERNEL_API_EXPORT int contactlessClose();
KERNEL_API_EXPORT int contactlessStart();
KERNEL_API_EXPORT int contactlessStop();
KERNEL_API_EXPORT int contactlessProbe();
KERNEL_API_EXPORT int contactlessPowerOn();
KERNEL_API_EXPORT int contactlessPowerOff();
KERNEL_API_EXPORT int contactlessSetTimeout(int timeout);
KERNEL_API_EXPORT int contactlessApdu(const Bytes& command, Bytes& response);
KERNEL_API_EXPORT int contactlessBeep(bool pay);
KERNEL_API_EXPORT int contactlessSetLed(int leds);

KERNEL_API_EXPORT int contactOpen();
KERNEL_API_EXPORT int contactClose();
KERNEL_API_EXPORT int contactStart();
KERNEL_API_EXPORT int contactStop();
KERNEL_API_EXPORT int contactProbe();
KERNEL_API_EXPORT int contactPowerOn();
KERNEL_API_EXPORT int contactPowerOff();
KERNEL_API_EXPORT int contactSetTimeout(int timeout);
KERNEL_API_EXPORT int contactApdu(const Bytes& command, Bytes& response);
KERNEL_API_EXPORT int contactBeep(bool pay);
KERNEL_API_EXPORT int contactSetLed(int leds);

KERNEL_API_EXPORT int beep(bool pay);
KERNEL_API_EXPORT int setLeds(int leds);

}  // namespace Reader
}  // namespace KernelApi
