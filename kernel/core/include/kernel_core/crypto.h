// Cryptographic primitives of offline data authentication and the block
// ciphers of the kernels (mbed TLS), big-endian byte helpers and sleeping.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "kernel_core_export.h"

typedef unsigned char byte;

struct mbedtls_hmac_drbg_context;
struct mbedtls_entropy_context;

class KERNEL_CORE_EXPORT Crypto {
public:
    // AES-128 ECB encryption of one 16-byte block in place.
    static void AES(byte* key, byte* block);
    // Two-key triple DES (EDE, K1 K2 K1) ECB encryption of one 8-byte block in place.
    static void DES2(byte* keyLeft, byte* keyRight, byte* block);
    // SHA-1 into 20 bytes; the library's result (0 on success).
    static int HSHA1(byte* data, unsigned length, byte* digest);
    // Raw RSA public operation on modulusLength bytes; 1 on success, 0 on failure.
    static int RSAPUB(byte* modulus, unsigned modulusLength, byte* exponent, unsigned exponentLength, byte* input,
                      byte* output);
};

class KERNEL_CORE_EXPORT Utils {
public:
    static unsigned read_uint16(const byte* p);
    static unsigned read_uint24(const byte* p);
    static unsigned read_uint32(const byte* p);
    static void write_uint16(unsigned value, byte* out);
    static void write_uint24(unsigned value, byte* out);
    static void write_uint32(unsigned value, byte* out);
    static std::string HexToString(byte* data, int length);
    // The same for read-only bytes.
    static std::string HexToString(const byte* data, int length);
    static time_t time_from_bcd(std::uint16_t monthDay, std::uint16_t minuteSecond);
};

// DRBG state kept for the library's own seeding helper; the kernels draw
// their random bytes from the host through the terminal table instead.
KERNEL_CORE_EXPORT extern mbedtls_hmac_drbg_context hmac_drbg;
KERNEL_CORE_EXPORT extern mbedtls_entropy_context entropy;
// The buzzer's run file once beep_func opened it; -1 before.
KERNEL_CORE_EXPORT extern int pRunFile2;

extern "C" {
KERNEL_CORE_EXPORT void sleep_ms(int milliseconds);
// Non-zero when the card came back into the field after its link was lost
// (the Mir kernel's transaction recovery). Nothing in the system finds a
// lost card again, so this is 0; tests install one with setRediscoverForMir.
KERNEL_CORE_EXPORT int rediscoverForMir();
KERNEL_CORE_EXPORT void setRediscoverForMir(int (*rediscover)());
}
KERNEL_CORE_EXPORT void init_drbg();
KERNEL_CORE_EXPORT std::string random_name();
KERNEL_CORE_EXPORT int beep_func(bool on);
