// Key recovery and the card's signatures over arbitrary recovered blocks:
// the key's public operation is the identity (modulus FF..FF, exponent 1),
// so the fuzzer writes the recovered certificate itself. The first byte
// picks the check, the second the rules and how many trailing bytes are the
// remainder; the rest is the block.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel_common/certificates.h"
#include "kernel_common/signed_data.h"

using namespace kernel_common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t op = data[0];
    const std::uint8_t flags = data[1];
    const std::size_t remainderLength = std::size_t(flags >> 4);
    Bytes rest(data + 2, data + size);
    Bytes remainder;
    if ((flags & 0x01) && remainderLength <= rest.size()) {
        remainder.assign(rest.end() - std::ptrdiff_t(remainderLength), rest.end());
        rest.resize(rest.size() - remainderLength);
    }
    if (rest.empty()) return 0;
    // A block of 0x00.. would not be below the modulus; any other is.
    const PublicKey identity{Bytes(rest.size(), 0xFF), Bytes{0x01}};
    RecoveryRules rules;
    rules.today = YearMonth{2025, 12};
    rules.tolerateIssuerExpiry = (flags & 0x02) != 0;
    rules.iccExpiry = (flags & 0x04) ? IccExpiry::VendorDate : IccExpiry::Certificate;
    rules.applicationExpiry = Bytes{0x25, 0x12, 0x31};
    rules.vendorDate = Bytes{0x25, 0x01, 0x01};
    rules.acceptIccFormat14 = (flags & 0x08) != 0;
    rules.isRevoked = [](std::uint8_t, const Bytes& serial) { return serial.size() == 3 && serial[0] == 0xEE; };
    const Bytes pan{0x54, 0x13, 0x33, 0x00, 0x89, 0x02, 0x00, 0x13};
    Recovered out;
    switch (op % 6) {
    case 0: {
        IssuerCertificateData d;
        d.certificate = rest;
        if (flags & 0x01) d.remainder = remainder;
        d.exponent = Bytes{0x03};
        d.pan = pan;
        recoverIssuerKey(identity, d, rules, out);
        break;
    }
    case 1:
    case 2: {
        IccCertificateData d;
        d.certificate = rest;
        if (flags & 0x01) d.remainder = remainder;
        d.exponent = Bytes{0x01, 0x00, 0x01};
        d.pan = pan;
        d.staticData = remainder;
        d.sdaTagList = Bytes{0x82};
        if (op % 6 == 1) {
            recoverIccKey(identity, d, rules, out);
        } else {
            recoverPinKey(identity, d, rules, out);
        }
        break;
    }
    case 3: {
        Bytes code;
        verifySignedStaticData(identity, rest, remainder, Bytes{0x82}, code);
        break;
    }
    default: {
        SignedDynamicData sdd;
        if (recoverSignedDynamicData(identity, rest, remainder, op % 6 == 4 ? 0x05 : 0x95, sdd).ok()) {
            CombinedDynamicData c;
            parseCombinedDynamicData(sdd.iccDynamicData, c);
            Bytes number;
            dynamicNumberOf(sdd.iccDynamicData, number);
        }
        break;
    }
    }
    return 0;
}
