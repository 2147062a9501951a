/*
 * Builds and reads the request TLV for a contactless payment, and computes SHA-1 digests with
 * OpenSSL. createRequestTLV packs amounts, date and time as two-digit BCD and serialises six tags
 * in a fixed order. The get...Tag helpers look up single tags, allMandatoryTagsIsOk checks their
 * value lengths, and getTransactionOperTime turns the date and time tags back into a time_t.
 * getSHA1 digests a buffer in one call and getFileSHA1 digests a file in chunks; both return 1 on
 * success and 0 on any failure.
 */
#include "zu/reader/request_tlv.h"

#include <cstdio>
#include <memory>

#include <openssl/evp.h>

namespace reader {

namespace {

constexpr std::uint32_t kAmount = 0x9F02;
constexpr std::uint32_t kAmountOther = 0x9F03;
constexpr std::uint32_t kTransactionType = 0x9C;
constexpr std::uint32_t kCurrencyCode = 0x5F2A;
constexpr std::uint32_t kTransactionDate = 0x9A;
constexpr std::uint32_t kTransactionTime = 0x9F21;
constexpr int kSha1Size = 20;

// Packs two decimal digits into one BCD byte, tens in the high nibble: 47 gives 0x47. Only the
// last two digits count, so 123 gives 0x23.
std::uint8_t packed(unsigned twoDigits) {
    return static_cast<std::uint8_t>(((twoDigits / 10 % 10) << 4) | (twoDigits % 10));
}

// Writes twelve BCD digits into six bytes, filled from the right two digits at a time: 12345 gives
// 00 00 00 01 23 45. A uint32_t has at most ten digits, so the first byte is always 00.
std::vector<std::uint8_t> packedAmount(std::uint32_t amount) {
    std::vector<std::uint8_t> out(6, 0);
    std::uint64_t rest = amount;
    for (int i = 5; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = packed(static_cast<unsigned>(rest % 100));
        rest /= 100;
    }
    return out;
}

// Reverses packed for valid BCD: 0x47 gives 47.
int unpacked(std::uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

std::vector<std::uint8_t> createRequestTLV(std::uint32_t amount, std::uint32_t amountOther,
                                           std::uint8_t transactionType, std::uint16_t currencyCode,
                                           std::uint32_t timestamp) {
    // The timestamp is read as UTC: timestamp 0 gives date 70 01 01 and time 00 00 00. tm_year
    // counts from 1900, so % 100 keeps the last two year digits, and tm_mon gets 1 added.
    const std::time_t t = static_cast<std::time_t>(timestamp);
    std::tm utc{};
    gmtime_r(&t, &utc);
    const std::vector<std::uint8_t> date = {packed(static_cast<unsigned>(utc.tm_year % 100)),
                                            packed(static_cast<unsigned>(utc.tm_mon + 1)),
                                            packed(static_cast<unsigned>(utc.tm_mday))};
    const std::vector<std::uint8_t> time = {packed(static_cast<unsigned>(utc.tm_hour)),
                                            packed(static_cast<unsigned>(utc.tm_min)),
                                            packed(static_cast<unsigned>(utc.tm_sec))};
    zu::tlv::Tags tags;
    tags.push_back(zu::tlv::Tag(kAmount, packedAmount(amount)));
    tags.push_back(zu::tlv::Tag(kAmountOther, packedAmount(amountOther)));
    tags.push_back(zu::tlv::Tag(kTransactionType, transactionType));
    tags.push_back(zu::tlv::Tag(kCurrencyCode, currencyCode));
    tags.push_back(zu::tlv::Tag(kTransactionDate, date));
    tags.push_back(zu::tlv::Tag(kTransactionTime, time));
    return tags.serialize();
}

zu::tlv::Tag getAmountTag(const zu::tlv::Tags& tags) { return tags.find(kAmount); }
zu::tlv::Tag getAmountOtherTag(const zu::tlv::Tags& tags) { return tags.find(kAmountOther); }
zu::tlv::Tag getTransactionTypeTag(const zu::tlv::Tags& tags) { return tags.find(kTransactionType); }
zu::tlv::Tag getCurrencyCodeTag(const zu::tlv::Tags& tags) { return tags.find(kCurrencyCode); }
zu::tlv::Tag getTransactionDateTag(const zu::tlv::Tags& tags) { return tags.find(kTransactionDate); }
zu::tlv::Tag getTransactionTimeTag(const zu::tlv::Tags& tags) { return tags.find(kTransactionTime); }

// Amount other is not checked; each of the other tags must have exactly its length.
bool allMandatoryTagsIsOk(const zu::tlv::Tags& tags) {
    return getAmountTag(tags).getValue().size() == 6 && getTransactionTypeTag(tags).getValue().size() == 1 &&
           getCurrencyCodeTag(tags).getValue().size() == 2 && getTransactionDateTag(tags).getValue().size() == 3 &&
           getTransactionTimeTag(tags).getValue().size() == 3;
}

// Reads the two-digit year as 2000 onwards (tm_year 100 + yy) and lets mktime read the fields as
// local time, with tm_isdst -1 so mktime decides daylight saving; a short date or time tag gives
// -1.
std::time_t getTransactionOperTime(const zu::tlv::Tags& tags) {
    const auto date = getTransactionDateTag(tags).getValue();
    const auto time = getTransactionTimeTag(tags).getValue();
    if (date.size() < 3 || time.size() < 3) return -1;
    std::tm local{};
    local.tm_year = 100 + unpacked(date[0]);
    local.tm_mon = unpacked(date[1]) - 1;
    local.tm_mday = unpacked(date[2]);
    local.tm_hour = unpacked(time[0]);
    local.tm_min = unpacked(time[1]);
    local.tm_sec = unpacked(time[2]);
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// Returns 0 for a null pointer, a buffer under 20 bytes or a negative length; otherwise the
// 20-byte digest is written straight into digest.
int getSHA1(std::uint8_t* digest, int digestSize, const std::uint8_t* data, int length) {
    if (digest == nullptr || data == nullptr || digestSize < kSha1Size || length < 0) return 0;
    unsigned written = 0;
    return EVP_Digest(data, static_cast<std::size_t>(length), digest, &written, EVP_sha1(), nullptr) == 1 ? 1 : 0;
}

int getFileSHA1(const char* path, std::uint8_t* digest, int digestSize) {
    if (path == nullptr || digest == nullptr || digestSize < kSha1Size) return 0;
    // The e in the mode is glibc's close-on-exec flag; the unique_ptr closes the file on every
    // return.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path, "rbe"), &std::fclose);
    if (!file) return 0;
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return 0;
    std::uint8_t chunk[1024];
    std::size_t got = 0;
    // fread returns 0 both at end of file and on error, so ferror tells the two apart afterwards.
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        if (EVP_DigestUpdate(context.get(), chunk, got) != 1) return 0;
    }
    if (std::ferror(file.get())) return 0;
    std::uint8_t result[EVP_MAX_MD_SIZE];
    unsigned written = 0;
    // The digest is first written to a buffer of the largest digest size and only 20 bytes are
    // copied out, so a digest buffer of exactly 20 bytes is enough.
    if (EVP_DigestFinal_ex(context.get(), result, &written) != 1 || written != kSha1Size) return 0;
    std::copy(result, result + kSha1Size, digest);
    return 1;
}

// Accepts any log call and discards it.
void dorvLogFunc(void*, const char*, ...) {}

}  // namespace reader
