#pragma once
// The built-in reader's answers to the payment stack's host requests: online
// requests approved locally ("00"), PIN steps accepted, no language choice.

#include <cstdint>
#include <string>
#include <vector>

#include "card_reader_export.h"
#include "kernel_api/kernel_api.h"

namespace reader {
namespace host {

using Bytes = std::vector<std::uint8_t>;

CARD_READER_EXPORT void message(const Bytes& uiRequestData);
CARD_READER_EXPORT Bytes onlineRequest(const Bytes& request);
CARD_READER_EXPORT int getOnlinePinblock(const Bytes& data, std::string extraData, Bytes& pinBlock);
CARD_READER_EXPORT int verifyOfflinePinPlain(int pinTryCounterNibble, std::string pinBlock, Bytes& statusWord);
CARD_READER_EXPORT int verifyOfflinePinEncrypted(int nibble, std::string pinBlock, const Bytes& challenge,
                                                 const Bytes& exponent, const Bytes& modulus, Bytes& statusWord);
CARD_READER_EXPORT Bytes dek(const Bytes& data);
CARD_READER_EXPORT int ioctl(int type, const Bytes& in, Bytes& out);
CARD_READER_EXPORT int selectAid(std::vector<std::string> candidates, int flag);
CARD_READER_EXPORT std::string getLanguage(std::string languagePreference);
CARD_READER_EXPORT Bytes advice(const Bytes& data);
CARD_READER_EXPORT Bytes referral(const Bytes& data);
CARD_READER_EXPORT Bytes reversal(const Bytes& data);
CARD_READER_EXPORT Bytes batch(const Bytes& data);

// All of the above in the callback record's order.
CARD_READER_EXPORT KernelApi::_L2Events callbacks();

}  // namespace host
}  // namespace reader
