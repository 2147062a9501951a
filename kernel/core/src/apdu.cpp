/*
 * Builds command APDUs as tags named tagname::CA and reads the status word from responses. Each
 * Make method fixes the class, instruction and parameter bytes and passes the header to make,
 * make2 or command. These append a one-byte Lc with the data and, for make, a zero Le. Data longer
 * than kMaxData gives a null tag instead of a command. The timing members are static: Init stamps
 * nt5 and the other lifecycle calls do nothing.
 */
#include "kernel_core/apdu.h"

#include "kernel_core/crypto.h"
#include "kernel_core/logging.h"

int Apdu::TimeTaken = 0;
std::chrono::system_clock::time_point Apdu::nt5;
bool Apdu::CardStarted = false;
int Apdu::CardType = 0;

namespace {

// The layout is the header, then Lc and data only when withLc, then a single zero Le when withLe;
// e.g. header 00 B2 01 14 with no data and with Le gives the five bytes 00 B2 01 14 00.
Tag* command(const Apdu::Bytes& header, const Apdu::Bytes& data, bool withLc, bool withLe) {
    if (data.size() > Apdu::kMaxData) {
        // A short APDU cannot carry it; sending a truncated Lc would be worse.
        LX2_DEBUG("APDU data too long: %d\n", int(data.size()));
        return nullptr;
    }
    Apdu::Bytes v(header);
    if (withLc) {
        v.push_back(std::uint8_t(data.size()));
        v.insert(v.end(), data.begin(), data.end());
    }
    if (withLe) v.push_back(0x00);
    return Tag::Create(tagname::CA, v, true);
}

// A one-byte tag goes in P2 with P1 zero, a two-byte tag fills P1 and P2, and any other length
// gives 00 00.
Apdu::Bytes p1p2(const std::string& tag) {
    if (tag.size() == 1) return {0x00, std::uint8_t(tag[0])};
    if (tag.size() == 2) return {std::uint8_t(tag[0]), std::uint8_t(tag[1])};
    return {0x00, 0x00};
}

void note(const char* line) {
    LX2_DEBUG("%s", line);
}

}  // namespace

// Empty data falls back to the header-plus-Le form, so make never sends a zero Lc.
Tag* Apdu::make(const Bytes& header, const Bytes& data) {
    if (data.empty()) return make(header);
    return command(header, data, true, true);
}
Tag* Apdu::make(const Bytes& header) { return command(header, {}, false, true); }
// make2 sends Lc and data without Le, which MakePutData and MakeVerify rely on.
Tag* Apdu::make2(const Bytes& header, const Bytes& data) { return command(header, data, true, false); }

Tag* Apdu::MakeSelectPpse() {
    static const std::string kPpse = "2PAY.SYS.DDF01";
    return make({0x00, 0xA4, 0x04, 0x00}, Bytes(kPpse.begin(), kPpse.end()));
}
Tag* Apdu::MakeSelect(Bytes aid) { return make({0x00, 0xA4, 0x04, 0x00}, aid); }
Tag* Apdu::MakeSelectNext(Bytes aid) { return make({0x00, 0xA4, 0x04, 0x02}, aid); }
Tag* Apdu::MakeGetProcessingOptions(Bytes data) { return make({0x80, 0xA8, 0x00, 0x00}, data); }
Tag* Apdu::MakeReadRecord(std::uint8_t record, std::uint8_t sfi) {
    // P2 puts the short file identifier above the low three bits, which hold 4; e.g. sfi 2 gives
    // (2 << 3) | 4 = 0x14.
    return make({0x00, 0xB2, record, std::uint8_t((sfi << 3) | 4)});
}
Tag* Apdu::MakeGetData(std::string tag) {
    const Bytes p = p1p2(tag);
    return make({0x80, 0xCA, p[0], p[1]});
}
Tag* Apdu::MakePutData(Bytes tag, Bytes data) {
    const Bytes p = p1p2(std::string(tag.begin(), tag.end()));
    return make2({0x80, 0xDA, p[0], p[1]}, data);
}
Tag* Apdu::MakeGenerateAC(std::uint8_t p1, Bytes data) { return make({0x80, 0xAE, p1, 0x00}, data); }
Tag* Apdu::MakeVerify(std::uint8_t p2, Bytes pin) { return make2({0x00, 0x20, 0x00, p2}, pin); }
Tag* Apdu::MakeGetChallenge() { return make({0x00, 0x84, 0x00, 0x00}); }
Tag* Apdu::MakeInternalAuthenticate(Bytes data) {
    note("INTERNAL AUTHENTICATE\n");
    return make({0x00, 0x88, 0x00, 0x00}, data);
}
Tag* Apdu::MakeExternalAuthenticate(Bytes data) {
    note("EXTERNAL AUTHENTICATE\n");
    // make's command without its Le: no data leaves the bare header.
    return command({0x00, 0x82, 0x00, 0x00}, data, !data.empty(), false);
}
Tag* Apdu::MakeComputeCryptographicChecksum(Bytes data) { return make({0x80, 0x2A, 0x8E, 0x80}, data); }
Tag* Apdu::MakeExchangeRelayResistanceData(Bytes data) { return make({0x80, 0xEA, 0x00, 0x00}, data); }
Tag* Apdu::MakeRecoverAC(Bytes data) {
    note("RECOVER APPLICATION CRYPTOGRAMM\n");
    return make({0x80, 0xD0, 0x00, 0x00}, data);
}
Tag* Apdu::MakeGetMagStripeData(std::uint8_t p1, Bytes data) {
    note("GET MAGSTRIPE DATA\n");
    return make({0x80, 0xD0, p1, 0x00}, data);
}
Tag* Apdu::MakePerformTransaction(Bytes data) { return make({0x80, 0xA6, 0x00, 0x00}, data); }
Tag* Apdu::MakeCompleteTransaction(Bytes data) { return make({0x80, 0xAA, 0x00, 0x00}, data); }
Tag* Apdu::MakeEcho() {
    note("ECHO\n");
    return make({0x80, 0xDF, 0x00, 0x00});
}
Tag* Apdu::MakeEcho(std::uint8_t p1, Bytes data) {
    note("ECHO\n");
    return make({0x80, 0xDF, p1, 0x00}, data);
}
Tag* Apdu::MakeSpi(Bytes data) {
    note("SPI\n");
    return make({0x80, 0x1A, 0x00, 0x00}, data);
}

// The status word is the last two response bytes read big-endian, e.g. a response ending 90 00
// gives 0x9000; fewer than two bytes gives 0.
std::uint16_t Apdu::GetSW12(Bytes response) {
    if (response.size() < 2) return 0;
    return std::uint16_t(Utils::read_uint16(response.data() + response.size() - 2));
}

// Only Init has an effect, stamping nt5 with the current time; Start always reports success.
void Apdu::Init() { nt5 = std::chrono::system_clock::now(); }
void Apdu::Done() {}
bool Apdu::Start() { return true; }
void Apdu::Stop() {}
void Apdu::PrintTimestamp(std::string) {}
