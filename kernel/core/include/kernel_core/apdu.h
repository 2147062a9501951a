// Command APDU builders: each returns a new pooled CA tag (DF7A) holding the
// command in ISO 7816-4 short form, or null when the data does not fit the
// one-byte Lc (more than 255 bytes): nothing is sent for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_core/tag.h"
#include "kernel_core_export.h"

class KERNEL_CORE_EXPORT Apdu {
public:
    typedef std::vector<std::uint8_t> Bytes;

    static Tag* make(const Bytes& header, const Bytes& data);
    static Tag* make(const Bytes& header);
    static Tag* make2(const Bytes& header, const Bytes& data);

    static Tag* MakeSelectPpse();
    static Tag* MakeSelect(Bytes aid);
    static Tag* MakeSelectNext(Bytes aid);
    static Tag* MakeGetProcessingOptions(Bytes pdolData);
    static Tag* MakeReadRecord(std::uint8_t record, std::uint8_t sfi);
    static Tag* MakeGetData(std::string tag);
    static Tag* MakePutData(Bytes tag, Bytes data);
    static Tag* MakeGenerateAC(std::uint8_t p1, Bytes cdolData);
    static Tag* MakeVerify(std::uint8_t p2, Bytes pinData);
    static Tag* MakeGetChallenge();
    static Tag* MakeInternalAuthenticate(Bytes ddolData);
    static Tag* MakeExternalAuthenticate(Bytes data);
    static Tag* MakeComputeCryptographicChecksum(Bytes udolData);
    static Tag* MakeExchangeRelayResistanceData(Bytes entropy);
    static Tag* MakeRecoverAC(Bytes drdolData);
    static Tag* MakeGetMagStripeData(std::uint8_t p1, Bytes data);
    static Tag* MakePerformTransaction(Bytes data);
    static Tag* MakeCompleteTransaction(Bytes data);
    static Tag* MakeEcho();
    static Tag* MakeEcho(std::uint8_t p1, Bytes data);
    static Tag* MakeSpi(Bytes data);

    // SW1 SW2 as one number; 0 for an answer shorter than two bytes.
    static std::uint16_t GetSW12(Bytes response);

    static void Init();
    static void Done();
    static bool Start();
    static void Stop();
    static void PrintTimestamp(std::string text);

    // Microseconds the last contactless exchange took, as measured.
    static int TimeTaken;
    static std::chrono::system_clock::time_point nt5;
    static bool CardStarted;
    static int CardType;

    static constexpr std::size_t kMaxData = 255;
};
