/*
 * Builds the Mastercard answer to COMPUTE CRYPTOGRAPHIC CHECKSUM, and reads an application's
 * "mag_stripe" JSON member into MagStripeBehaviour. That member's cvc3, pcii and onDeviceCvm
 * fields steer the answer. The answer is built by checking the UDOL data length, optionally
 * swapping the cardholder interaction information for on-device verification, computing CVC3
 * values with the caller's MAC and wrapping everything in template 77.
 */
#include "mastercard_checksum.h"

#include "json_util.h"

namespace cardsim {

namespace {

constexpr std::uint32_t kUdol = 0x9F69, kMobileSupport = 0x9F7E, kTrack1 = 0x56;
// Used when the application has no 9F69. It holds one entry, tag 9F6A of 4 bytes, so exactly 4
// bytes of UDOL data are expected.
const Bytes kDefaultUdol = {0x9F, 0x6A, 0x04};
// POS cardholder interaction information of a phone: holder verification
// required on the device (see the phone), and holder verified on it.
const Bytes kSeePhone = {0x00, 0x01, 0x00};
const Bytes kVerifiedOnDevice = {0x00, 0x10, 0x00};
const Bytes kNothingToSay = {0x00, 0x00, 0x00};

}  // namespace

Bytes mastercardChecksumAnswer(const EmvApplication& app, const Bytes& udolData, std::uint16_t atc, bool& holderVerified,
                               const CardMac& mac) {
    const auto udolIt = app.data.find(kUdol);
    const Bytes& udol = udolIt != app.data.end() ? udolIt->second : kDefaultUdol;
    std::vector<DolEntry> entries;
    // An unparsable UDOL, or a length mismatch such as 5 data bytes against the default's 4,
    // yields an empty answer.
    if (!parseDol(udol, entries) || dolLength(entries) != udolData.size()) return {};

    const MagStripeBehaviour& ms = app.magStripe;
    // The counter is written big-endian, so 0x0102 becomes 01 02.
    const Bytes atcBytes = {static_cast<std::uint8_t>(atc >> 8), static_cast<std::uint8_t>(atc)};
    bool cvc3 = ms.cvc3;
    Bytes pcii = ms.pcii;
    // Without onDeviceCvm, the profile's cvc3 and pcii are used exactly as configured.
    if (ms.onDeviceCvm) {
        const Bytes indicator = dolValue(udol, udolData, kMobileSupport);
        // An absent Mobile Support Indicator yields an empty value and counts as not asked.
        const bool verificationAsked = !indicator.empty() && (indicator[0] & 0x02) != 0;
        if (holderVerified) {
            holderVerified = false;  // one verification serves one tap
            pcii = kVerifiedOnDevice;
        } else if (verificationAsked) {
            holderVerified = true;  // the holder verifies on the phone before the next tap
            pcii = kSeePhone;
            cvc3 = false;
        } else if (pcii.empty()) {
            pcii = kNothingToSay;
        }
    }

    Bytes v;
    if (cvc3) {
        Bytes input = atcBytes;
        append(input, udolData);
        // Both MACs use the same input, the counter followed by the UDOL data, and differ only by
        // label. at() throws if the MAC returns fewer than 2 bytes.
        const Bytes t2 = mac({'C', '2'}, input), t1 = mac({'C', '1'}, input);
        append(v, makeTlv(0x9F61, {t2.at(0), t2.at(1)}));
        // The C1 value is sent only when the card holds tag 56.
        if (app.data.count(kTrack1) != 0) append(v, makeTlv(0x9F60, {t1.at(0), t1.at(1)}));
    }
    append(v, makeTlv(0x9F36, atcBytes));
    if (!pcii.empty()) append(v, makeTlv(0xDF4B, pcii));
    return makeTlv(0x77, v);
}

namespace json {

MagStripeBehaviour magStripeFromJson(const rapidjson::Value& obj) {
    if (!obj.IsObject()) throw ProfileError("\"mag_stripe\" must be an object");
    MagStripeBehaviour ms;
    // Defaults are cvc3 on, pcii empty and on-device verification off.
    ms.cvc3 = boolean(obj, "cvc3", true);
    ms.pcii = hex(obj, "pcii", {});
    ms.onDeviceCvm = boolean(obj, "on_device_cvm", false);
    return ms;
}

}  // namespace json

}  // namespace cardsim
