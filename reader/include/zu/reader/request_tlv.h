#pragma once
// The transaction request (9F02, 9F03, 9C, 5F2A, 9A, 9F21) and SHA-1 digests.

#include <cstdint>
#include <ctime>
#include <vector>

#include <zu/tlv/tags.h>

#include "card_reader_export.h"

namespace reader {

// Note: the currency code goes out as a 2-byte binary number (643 gives
// 02 83), not in the EMV n3 format; hosts that need 06 43 build their own.
CARD_READER_EXPORT std::vector<std::uint8_t> createRequestTLV(std::uint32_t amount, std::uint32_t amountOther,
                                                              std::uint8_t transactionType, std::uint16_t currencyCode,
                                                              std::uint32_t timestamp);

CARD_READER_EXPORT zu::tlv::Tag getAmountTag(const zu::tlv::Tags& tags);
CARD_READER_EXPORT zu::tlv::Tag getAmountOtherTag(const zu::tlv::Tags& tags);
CARD_READER_EXPORT zu::tlv::Tag getTransactionTypeTag(const zu::tlv::Tags& tags);
CARD_READER_EXPORT zu::tlv::Tag getCurrencyCodeTag(const zu::tlv::Tags& tags);
CARD_READER_EXPORT zu::tlv::Tag getTransactionDateTag(const zu::tlv::Tags& tags);
CARD_READER_EXPORT zu::tlv::Tag getTransactionTimeTag(const zu::tlv::Tags& tags);

// 9F02 (6 bytes), 9C (1), 5F2A (2), 9A (3) and 9F21 (3) present.
CARD_READER_EXPORT bool allMandatoryTagsIsOk(const zu::tlv::Tags& tags);
// Local time of 9A and 9F21; -1 when either is missing or short.
CARD_READER_EXPORT std::time_t getTransactionOperTime(const zu::tlv::Tags& tags);

// 1 done, 0 refused (null pointer, digestSize below 20, negative length).
CARD_READER_EXPORT int getSHA1(std::uint8_t* digest, int digestSize, const std::uint8_t* data, int length);
// 1 done, 0 refused or the file unreadable.
CARD_READER_EXPORT int getFileSHA1(const char* path, std::uint8_t* digest, int digestSize);

// A log callback that does nothing, for users that need one.
CARD_READER_EXPORT void dorvLogFunc(void* context, const char* format, ...);

}  // namespace reader
