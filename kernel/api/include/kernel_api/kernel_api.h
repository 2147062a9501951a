#pragma once
// The kernel facade: the host installs its callbacks with init, loads the
// configuration, runs payments and gets the final outcome back as BER-TLV
// (outcome parameter set DF8129, data record FF8105, discretionary data
// FF8106). Results of the entry point are passed through unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_api_export.h"

namespace KernelApi {

typedef std::vector<std::uint8_t> Bytes;

// The host callbacks; every entry may be null (the adapters then answer
// fixed defaults).
//
// Threads: while a payment or clean runs, the callbacks come on the paying
// thread (the one inside contactlessKernelPayment, contactPayment and the
// like) as well as on the kernel stack's own process threads; none comes
// once that call has returned. A callback must not wait for the paying
// thread: that thread may be the one running it, or be waiting for it.
// stopPayment is the call meant for another thread. displayMessage calls
// `message` on the thread that calls it.
struct _L2Events {
    void (*message)(const Bytes& uiRequestData);
    Bytes (*onlineRequest)(const Bytes& request);
    int (*getOnlinePinblock)(const Bytes& data, std::string extraData, Bytes& pinBlock);
    int (*verifyOfflinePinPlain)(int pinTryCounterNibble, std::string pinBlock, Bytes& statusWord);
    int (*verifyOfflinePinEncrypted)(int nibble, std::string pinBlock, const Bytes& challenge, const Bytes& exponent,
                                     const Bytes& modulus, Bytes& statusWord);
    Bytes (*dek)(const Bytes& data);
    int (*ioctl)(int type, const Bytes& in, Bytes& out);
    int (*selectAid)(std::vector<std::string> candidates, int flag);
    std::string (*getLanguage)(std::string languagePreference);
    Bytes (*advice)(const Bytes& data);
    Bytes (*referral)(const Bytes& data);
    Bytes (*reversal)(const Bytes& data);
    Bytes (*batch)(const Bytes& data);
};

// Size of the outcome buffer of one payment.
constexpr int kPaymentBufferSize = 8196;

KERNEL_API_EXPORT extern _L2Events _events;
KERNEL_API_EXPORT extern std::uint8_t CancelFlag;

KERNEL_API_EXPORT int init(const _L2Events& events);
KERNEL_API_EXPORT void done();
KERNEL_API_EXPORT void getEvents(_L2Events& events);
KERNEL_API_EXPORT void setEvents(const _L2Events& events);

KERNEL_API_EXPORT int initLog(int level);
KERNEL_API_EXPORT int setLogLevel(int level);
KERNEL_API_EXPORT int setLogType(int type);
KERNEL_API_EXPORT int contactlessSetLogLevel(int level);
KERNEL_API_EXPORT int contactSetLogLevel(int level);

KERNEL_API_EXPORT int configurePublicKeys(const Bytes& data);
KERNEL_API_EXPORT int configureTef(const Bytes& data);
KERNEL_API_EXPORT int configureVendor(const Bytes& data);
KERNEL_API_EXPORT int configureEmvContactless(const Bytes& data);
KERNEL_API_EXPORT int configureEmvContact(const Bytes& data);
// -4 for a negative value (the previous time-out stays); else 0.
KERNEL_API_EXPORT int contactlessSetCardRemovalTimeout(int timeout);

KERNEL_API_EXPORT Bytes contactlessKernelPayment(const Bytes& request);
KERNEL_API_EXPORT Bytes contactlessPayment(const Bytes& request);
KERNEL_API_EXPORT Bytes contactPayment(const Bytes& request);
KERNEL_API_EXPORT Bytes contactlessClean(const Bytes& request);
KERNEL_API_EXPORT Bytes contactClean(const Bytes& request);

KERNEL_API_EXPORT int contactlessPreprocessing(const Bytes& request);
KERNEL_API_EXPORT int contactPreprocessing(const Bytes& request);
KERNEL_API_EXPORT int displayMessage(const Bytes& uiRequestData);
KERNEL_API_EXPORT void displayMessage(int message, int status);
KERNEL_API_EXPORT int setFlags(std::uint8_t flags);
KERNEL_API_EXPORT int emvL2GetVersion();
KERNEL_API_EXPORT int emvL2GetKernelVersion(std::uint8_t kernelId);
KERNEL_API_EXPORT void stopPayment();

KERNEL_API_EXPORT int contactlessGetVersion();
KERNEL_API_EXPORT int contactlessOpen();
KERNEL_API_EXPORT int contactlessStart();
KERNEL_API_EXPORT int contactlessStop();
KERNEL_API_EXPORT int contactlessClose();
KERNEL_API_EXPORT int contactlessProbe();
KERNEL_API_EXPORT int contactlessSetTimeout(int timeout);
KERNEL_API_EXPORT int contactGetVersion();
KERNEL_API_EXPORT int contactOpen();
KERNEL_API_EXPORT int contactStart();
KERNEL_API_EXPORT int contactStop();
KERNEL_API_EXPORT int contactClose();
KERNEL_API_EXPORT int contactProbe();
KERNEL_API_EXPORT int contactSetTimeout(int timeout);
KERNEL_API_EXPORT int readerBeep(bool pay);
KERNEL_API_EXPORT int setEmvLedsState(int leds);
KERNEL_API_EXPORT int setLeds(int leds);

// DF8129, FF8105 and FF8106 (whole TLVs, in this order) of the answer's
// top-level FF73; empty without FF73.
KERNEL_API_EXPORT Bytes makeFinalOutcome(const Bytes& answer);

// Terminal-table adapters over the host callbacks.
KERNEL_API_EXPORT Bytes message(const Bytes& data);
KERNEL_API_EXPORT Bytes advice(const Bytes& data);
KERNEL_API_EXPORT Bytes referral(const Bytes& data);
KERNEL_API_EXPORT Bytes reversal(const Bytes& data);
KERNEL_API_EXPORT Bytes batch(const Bytes& data);
KERNEL_API_EXPORT Bytes onlineRequest(const Bytes& data);
KERNEL_API_EXPORT Bytes dek(const Bytes& data);
KERNEL_API_EXPORT int getOnlinePinblock(const Bytes& data, Bytes& pinBlock, const Bytes& extraData);
KERNEL_API_EXPORT Bytes getLanguage(const Bytes& data);
KERNEL_API_EXPORT Bytes selectAid(const Bytes& record);
KERNEL_API_EXPORT int ioctl(int type, const Bytes& in, Bytes& out);
KERNEL_API_EXPORT void outcome(const Bytes& data);
KERNEL_API_EXPORT Bytes getRandom(int n);

}  // namespace KernelApi
