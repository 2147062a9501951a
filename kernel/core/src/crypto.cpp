/*
 * Wraps mbed TLS for single-block AES and two-key triple DES, SHA-1 and the RSA public-key
 * operation. It also provides big-endian integer helpers, hex formatting, a time builder, an
 * interruptible sleep, a pluggable Mir rediscovery hook, random names and a buzzer driven through
 * sysfs PWM files. The global hmac_drbg and entropy contexts are shared state that init_drbg
 * seeds. random_name uses its own local contexts and leaves them untouched.
 */
#include "kernel_core/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <mbedtls/aes.h>
#include <mbedtls/des.h>
#include <mbedtls/entropy.h>
#include <mbedtls/hmac_drbg.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>

#include "kernel_core/logging.h"

// Descriptor of the PWM run file: -1 until the first beep_func call opens it, then reused by every
// later call.
int pRunFile2 = -1;
mbedtls_hmac_drbg_context hmac_drbg;
mbedtls_entropy_context entropy;

namespace {

// Mixed into seeding; sizeof minus one drops the terminator so only the characters count.
const char kPersonalisation[] = "zu-kernel-l2";     // 12 characters
const char kNamePersonalisation[] = "zu-kernel-l2-nm";  // the same 12 and three more

}  // namespace

// Encrypts one 16-byte block in place with a 128-bit key in ECB mode; the context is created and
// freed per call, so nothing carries over between calls.
void Crypto::AES(byte* key, byte* block) {
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, key, 128);
    mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, block, block);
    mbedtls_aes_free(&ctx);
}

// Joins the two 8-byte halves into a two-key triple-DES key, encrypts one 8-byte block in place,
// then wipes the local key copy.
void Crypto::DES2(byte* keyLeft, byte* keyRight, byte* block) {
    unsigned char key[16];
    std::memcpy(key, keyLeft, 8);
    std::memcpy(key + 8, keyRight, 8);
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    mbedtls_des3_set2key_enc(&ctx, key);
    mbedtls_des3_crypt_ecb(&ctx, block, block);
    mbedtls_des3_free(&ctx);
    mbedtls_platform_zeroize(key, sizeof key);
}

// Returns the library's code, 0 on success, which is the opposite sense from RSAPUB.
int Crypto::HSHA1(byte* data, unsigned length, byte* digest) {
    return mbedtls_sha1_ret(data, length, digest);
}

// Only the modulus and public exponent are imported. ctx.len is set to modulusLength so input and
// output are that many bytes. The result is 1 on success and 0 on any import or operation failure.
int Crypto::RSAPUB(byte* modulus, unsigned modulusLength, byte* exponent, unsigned exponentLength, byte* input,
                   byte* output) {
    mbedtls_rsa_context ctx;
    mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
    int rc = mbedtls_rsa_import_raw(&ctx, modulus, modulusLength, nullptr, 0, nullptr, 0, nullptr, 0, exponent,
                                    exponentLength);
    if (rc == 0) {
        ctx.len = modulusLength;
        rc = mbedtls_rsa_public(&ctx, input, output);
    }
    mbedtls_rsa_free(&ctx);
    LX2_DEBUG("RSABUB = %d", rc);
    return rc == 0 ? 1 : 0;
}

// All readers and writers are big-endian: read_uint16 on 12 34 gives 0x1234, and
// write_uint24(0x0A0B0C) stores 0A 0B 0C.
unsigned Utils::read_uint16(const byte* p) { return (unsigned(p[0]) << 8) | p[1]; }
unsigned Utils::read_uint24(const byte* p) { return (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]; }
unsigned Utils::read_uint32(const byte* p) {
    return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
}
void Utils::write_uint16(unsigned v, byte* out) {
    out[0] = byte(v >> 8);
    out[1] = byte(v);
}
void Utils::write_uint24(unsigned v, byte* out) {
    out[0] = byte(v >> 16);
    out[1] = byte(v >> 8);
    out[2] = byte(v);
}
void Utils::write_uint32(unsigned v, byte* out) {
    out[0] = byte(v >> 24);
    out[1] = byte(v >> 16);
    out[2] = byte(v >> 8);
    out[3] = byte(v);
}

std::string Utils::HexToString(byte* data, int length) { return HexToString(static_cast<const byte*>(data), length); }

// Upper-case with two characters per byte, e.g. {0xAB, 0x01} gives "AB01"; a null pointer or
// non-positive length gives an empty string.
std::string Utils::HexToString(const byte* data, int length) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    if (length <= 0 || data == nullptr) return s;
    s.reserve(std::size_t(length) * 2);
    for (int i = 0; i < length; ++i) {
        s.push_back(kHex[data[i] >> 4]);
        s.push_back(kHex[data[i] & 0x0F]);
    }
    return s;
}

// The year is fixed at 2000 because tm_year counts from 1900. The high byte of each argument
// supplies month or minute and the low byte day or second. mktime reads the fields as local time
// and normalises any that are out of range.
time_t Utils::time_from_bcd(std::uint16_t monthDay, std::uint16_t minuteSecond) {
    std::tm t{};
    t.tm_year = 100;
    t.tm_mon = monthDay >> 8;
    t.tm_mday = monthDay & 0xFF;
    t.tm_hour = 0;
    t.tm_min = minuteSecond >> 8;
    t.tm_sec = minuteSecond & 0xFF;
    t.tm_isdst = 0;
    return std::mktime(&t);
}

// Splits milliseconds into seconds and nanoseconds, e.g. 1500 gives 1 s and 500000000 ns. When a
// signal interrupts nanosleep it resumes with the remaining time; zero or negative returns at
// once.
extern "C" void sleep_ms(int milliseconds) {
    if (milliseconds <= 0) return;
    timespec req{milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}

namespace {
// Set by setRediscoverForMir and read by rediscoverForMir, which returns 0 while none is set. It
// is atomic so registering and calling may run on different threads.
std::atomic<int (*)()> mirRediscovery{nullptr};
}  // namespace

extern "C" int rediscoverForMir() {
    int (*rediscover)() = mirRediscovery.load();
    return rediscover != nullptr ? rediscover() : 0;
}

extern "C" void setRediscoverForMir(int (*rediscover)()) { mirRediscovery.store(rediscover); }

// Seeds the shared SHA-256 HMAC-DRBG from the shared entropy source; this has to run before
// hmac_drbg is drawn from.
void init_drbg() {
    mbedtls_entropy_init(&entropy);
    mbedtls_hmac_drbg_init(&hmac_drbg);
    mbedtls_hmac_drbg_seed(&hmac_drbg, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), mbedtls_entropy_func, &entropy,
                           reinterpret_cast<const unsigned char*>(kPersonalisation), sizeof kPersonalisation - 1);
}

// Draws 8 bytes from a freshly seeded local generator and returns them as 16 hex characters. If
// seeding or drawing fails, the zero-initialised buffer is formatted instead. Both local contexts
// are freed before returning.
std::string random_name() {
    mbedtls_entropy_context ent;
    mbedtls_hmac_drbg_context drbg;
    mbedtls_entropy_init(&ent);
    mbedtls_hmac_drbg_init(&drbg);
    unsigned char bytes[8] = {0};
    if (mbedtls_hmac_drbg_seed(&drbg, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), mbedtls_entropy_func, &ent,
                               reinterpret_cast<const unsigned char*>(kNamePersonalisation),
                               sizeof kNamePersonalisation - 1) == 0) {
        if (mbedtls_hmac_drbg_random(&drbg, bytes, sizeof bytes) != 0) std::memset(bytes, 0, sizeof bytes);
    }
    mbedtls_hmac_drbg_free(&drbg);
    mbedtls_entropy_free(&ent);
    return Utils::HexToString(bytes, sizeof bytes);
}

// The first call exports the PWM channel and opens the run file, which stays open. Every call then
// writes the duty and period strings chosen by on, each exactly 7 bytes. It returns the result of
// writing 3 bytes to the run file.
int beep_func(bool on) {
    static const char kBase[] = "/sys/class/pwm/gpio-pwm:15/";
    auto writeFile = [](const std::string& path, const char* text, size_t n) {
        int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        ssize_t w = ::write(fd, text, n);
        (void)w;
        ::close(fd);
    };
    if (pRunFile2 == -1) {
        writeFile(std::string(kBase) + "export", "15", 2);
        pRunFile2 = ::open((std::string(kBase) + "run").c_str(), O_WRONLY);
    }
    writeFile(std::string(kBase) + "duty_ns", on ? "0333333" : "2400000", 7);
    writeFile(std::string(kBase) + "period_ns", on ? "0666666" : "4800000", 7);
    return int(::write(pRunFile2, on ? "300" : "010", 3));
}
