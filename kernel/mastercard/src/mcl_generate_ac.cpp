// The first GENERATE AC command: the AC type after the data storage rules,
// the CDA request in P1, the integrated data storage write and the CDOL1
// and DSDOL data.
#include "kernel_core/apdu.h"
#include "kernel_mastercard/mcl.h"
#include "mcl_internal.h"

using namespace mcl_detail;

namespace {

// Builds the first GENERATE AC command by choosing one of three roads (NoCda, Cda, IdsWrite) and,
// from it, P1 and the command data. When bit 0x80 of DF8128's first byte is set, the data storage
// objects DF8108 and DF810A may change acType, pick the IdsWrite road or end the transaction;
// otherwise odaStatus and 9F5D decide whether CDA is requested. P1 is kept in DF8114, and the
// CDOL1 data is kept in DF8107, where the dynamic signature check later reads it back for its hash
// input. On IdsWrite the DSDOL data is appended after the CDOL1 data and replaces 9F5B. A null
// return means the transaction has already been ended.
constexpr std::uint8_t kTypeMask = 0xC0;
constexpr std::uint8_t kCdaRequested = 0x10;
constexpr std::uint8_t kAac = 0x00, kTc = 0x40, kArqc = 0x80;

}  // namespace

Tag* Mcl::prepareGenerateAC() {
    enum class Road { NoCda, Cda, IdsWrite } road = Road::NoCda;
    std::uint8_t p1 = 0;
    // Read once here because both branches below fall back to NoCda when it is set.
    const bool cdaFailed = bitSet(database, 0x95, 0, 0x04);

    LX2_DEBUG("GAC.1\n");
    if (bitSet(database, 0xDF8128, 0, 0x80)) {
        LX2_DEBUG("GAC.2\n");
        // Each test's step is named before the test is made.
        if (cdaFailed) {
            LX2_DEBUG("GAC.22\n");
            road = Road::NoCda;
        } else {
            LX2_DEBUG("GAC.3\n");
            road = Road::Cda;
            if (notEmpty(database, 0xDF62) && notEmpty(database, 0x9F5B)) {
                LX2_DEBUG("GAC.5\n");
                if (!notEmpty(database, 0xDF8108) || !notEmpty(database, 0xDF810A)) {
                    LX2_DEBUG("GAC.6\n");
                    cardErrorEnding(0x0D, Discretionary::Full);  // IDS DATA ERROR
                    LX2_DEBUG("GAC.12\n");
                    return nullptr;
                }
                LX2_DEBUG("GAC.7\n");
                const std::uint8_t d = byteAt(database, 0xDF8108, 0) & kTypeMask;
                const std::uint8_t a = acType & kTypeMask;
                const std::uint8_t info = byteAt(database, 0xDF810A, 0);
                // The card's wanted type d is taken when it is AAC, equals the terminal's, or is
                // ARQC against a TC. For example, d 0x80 against acType 0x40 matches the third
                // case.
                if (d == kAac || d == a || (d == kArqc && a == kTc)) {
                    LX2_DEBUG("GAC.8\n");
                    // Only the two type bits change. For example, acType 0x47 with d 0x80 gives
                    // (0x47 & 0x3F) | 0x80 = 0x87.
                    acType = std::uint8_t((acType & ~kTypeMask) | d);
                    road = Road::IdsWrite;
                } else {
                    LX2_DEBUG("GAC.9\n");
                    // When d does not match, the card may still accept the terminal's own type:
                    // bit 0x20 of DF810A allows it for an AAC and bit 0x40 for an ARQC. No bit
                    // covers a TC.
                    const bool usable = (a == kAac && (info & 0x20)) || (a == kArqc && (info & 0x40));
                    if (usable) {
                        road = Road::IdsWrite;
                    } else {
                        LX2_DEBUG("GAC.10\n");
                        // With bit 0x04 clear the road stays Cda, set at GAC.3, so the write is
                        // skipped and plain CDA is requested.
                        if (info & 0x04) {
                            LX2_DEBUG("GAC.11\n");
                            cardErrorEnding(0x0E, Discretionary::Full);  // IDS NO MATCHING AC
                            LX2_DEBUG("GAC.13\n");
                            return nullptr;
                        }
                    }
                }
            }
        }
        // Only the Cda road sets P1 here: IdsWrite sets it at GAC.45 and NoCda below. For example,
        // acType 0x80 gives P1 0x90.
        if (road == Road::Cda) {
            p1 = std::uint8_t((acType & kTypeMask) | kCdaRequested);
            LX2_DEBUG("GAC.27\n");
        }
    } else {
        LX2_DEBUG("GAC.20\n");
        const bool cda = (odaStatus & 0x80) != 0;
        if (cda) LX2_DEBUG("GAC.21\n");
        if (!cda || cdaFailed) {
            LX2_DEBUG("GAC.22\n");
            road = Road::NoCda;
        } else {
            LX2_DEBUG("GAC.24\n");
            road = Road::Cda;
            const std::uint8_t a = acType & kTypeMask;
            if (a != kAac) {
                p1 = std::uint8_t(a | kCdaRequested);
            } else {
                LX2_DEBUG("GAC.25\n");
                // Without the 9F5D bit, an AAC goes out with no CDA bit even on the Cda road.
                const bool cdaForAac = notEmpty(database, 0x9F5D) && bitSet(database, 0x9F5D, 1, 0x01);
                p1 = cdaForAac ? std::uint8_t(a | kCdaRequested) : a;
                if (!cdaForAac) LX2_DEBUG("GAC.27\n");
            }
        }
    }

    if (road == Road::NoCda) {
        // The same two bits that select on-device verification in mag-stripe mode here force the
        // request down to an AAC.
        if (bitSet(database, 0x82, 0, 0x02) && bitSet(database, 0xDF811B, 0, 0x20)) {
            LX2_DEBUG("GAC.23\n");
            acType = std::uint8_t(acType & ~kTypeMask);
        }
        // NoCda never carries the CDA bit, so for example acType 0x40 gives P1 0x40.
        p1 = acType & kTypeMask;
        LX2_DEBUG("GAC.27\n");
    }

    // DF8114 and the data storage digest are set before the data object
    // lists are filled: a card's CDOL1 may ask for either.
    const Bytes dsdol = valueOf(database, 0x9F5B);
    if (road == Road::IdsWrite) {
        LX2_DEBUG("GAC.40\n");
        // DF61 is written only when the DSDOL asks for it and DF8109 exists; otherwise DF61 keeps
        // whatever it held.
        if (Tag::TagIsInDOL(dsdol, tn(0xDF61))) {
            LX2_DEBUG("GAC.41\n");
            if (present(database, 0xDF8109)) {
                LX2_DEBUG("GAC.42\n");
                const Bytes input = valueOf(database, 0xDF8109);
                // The low nibble of 9F5D's first byte selects the hash: 1 selects OWHF2 and any
                // other value selects OWHF2AES.
                if ((byteAt(database, 0x9F5D, 0) & 0x0F) != 1) {
                    LX2_DEBUG("GAC.44\n");
                    put(database, 0xDF61, OWHF2AES(input));
                } else {
                    LX2_DEBUG("GAC.43\n");
                    put(database, 0xDF61, OWHF2(input));
                }
            }
        }
        LX2_DEBUG("GAC.45\n");
        p1 = std::uint8_t((acType & kTypeMask) | kCdaRequested);
    }
    put(database, 0xDF8114, {p1});
    const Bytes cdol1Data = makeDOLData(Tag::ParseDOL(valueOf(database, 0x8C)), false);
    Bytes data = cdol1Data;
    if (road == Road::IdsWrite) {
        const Bytes dsdolData = makeDOLData(Tag::ParseDOL(dsdol), true);
        // From here on 9F5B holds the DSDOL data rather than the list itself.
        put(database, 0x9F5B, dsdolData);
        data.insert(data.end(), dsdolData.begin(), dsdolData.end());
        putBits(database, 0xDF8128, 0, 0x40, 0x40);
        LX2_DEBUG("GAC.48\n");
    } else {
        LX2_DEBUG("GAC.29\n");
    }
    // DF8107 keeps only the CDOL1 part, even when DSDOL data follows it in the command.
    put(database, 0xDF8107, cdol1Data);

    Tag* command = Apdu::MakeGenerateAC(p1, data);
    if (command == nullptr) {
        // The card's data object lists ask for more than one command carries.
        LX2_DEBUG("GENERATE AC data too long: %d\n", int(data.size()));
        cardErrorEnding(0x06, Discretionary::Full);  // CARD DATA ERROR
        return nullptr;
    }
    return command;
}
