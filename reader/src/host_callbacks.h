#pragma once
// The built-in reader's answers to the payment stack's host requests: online
// requests approved locally ("00"), PIN steps accepted, no language choice.
// Not exported: the tests link the library's objects.

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_api/kernel_api.h"

namespace reader {
namespace host {

using Bytes = std::vector<std::uint8_t>;

void message(const Bytes& uiRequestData);
Bytes onlineRequest(const Bytes& request);
int getOnlinePinblock(const Bytes& data, std::string extraData, Bytes& pinBlock);
int verifyOfflinePinPlain(int pinTryCounterNibble, std::string pinBlock, Bytes& statusWord);
int verifyOfflinePinEncrypted(int nibble, std::string pinBlock, const Bytes& challenge, const Bytes& exponent,
                              const Bytes& modulus, Bytes& statusWord);
Bytes dek(const Bytes& data);
int ioctl(int type, const Bytes& in, Bytes& out);
int selectAid(std::vector<std::string> candidates, int flag);
std::string getLanguage(std::string languagePreference);
Bytes advice(const Bytes& data);
Bytes referral(const Bytes& data);
Bytes reversal(const Bytes& data);
Bytes batch(const Bytes& data);

// All of the above in the callback record's order.
KernelApi::_L2Events callbacks();

}  // namespace host
}  // namespace reader
