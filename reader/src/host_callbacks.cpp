/*
 * Gives fixed answers to the payment stack's host callbacks, which callbacks() packs into one
 * record for the stack's init. None of them reads its arguments, and message does nothing.
 */
#include "host_callbacks.h"

namespace reader {
namespace host {

namespace {
// Authorisation response code "00": the terminal approves on its own and the
// host authorises from the data record afterwards.
const Bytes kApproved = {0x8A, 0x02, 0x30, 0x30};
}  // namespace

void message(const Bytes&) {}
// onlineRequest, advice, referral and batch all return the same kApproved TLV, while reversal
// returns no bytes.
Bytes onlineRequest(const Bytes&) { return kApproved; }
// The PIN callbacks return 1 and leave their outputs untouched; ioctl returns -1 and selectAid
// returns 0.
int getOnlinePinblock(const Bytes&, std::string, Bytes&) { return 1; }
int verifyOfflinePinPlain(int, std::string, Bytes&) { return 1; }
int verifyOfflinePinEncrypted(int, std::string, const Bytes&, const Bytes&, const Bytes&, Bytes&) { return 1; }
Bytes dek(const Bytes&) { return {0xFF, 0x31, 0x00}; }
int ioctl(int, const Bytes&, Bytes&) { return -1; }
int selectAid(std::vector<std::string>, int) { return 0; }
std::string getLanguage(std::string) { return "ru"; }
Bytes advice(const Bytes&) { return kApproved; }
Bytes referral(const Bytes&) { return kApproved; }
Bytes reversal(const Bytes&) { return {}; }
Bytes batch(const Bytes&) { return kApproved; }

KernelApi::_L2Events callbacks() {
    return KernelApi::_L2Events{message,   onlineRequest, getOnlinePinblock, verifyOfflinePinPlain,
                                verifyOfflinePinEncrypted, dek, ioctl, selectAid, getLanguage, advice, referral,
                                reversal,  batch};
}

}  // namespace host
}  // namespace reader
