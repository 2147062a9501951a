#pragma once
// The data that make one EMV contactless card: its applications, their FCI,
// GET PROCESSING OPTIONS answer, records, GET DATA objects, cryptogram
// behaviour and test PKI. A profile is data (a JSON document), not code; the
// card engine (EmvCard) serves any profile.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cardsim/bytes.h"
#include "cardsim/rsa_key.h"
#include "cardsim/test_pki.h"
#include "cardsim/visa_card.h"
#include "zu_cardsim_export.h"

namespace cardsim {

class ZU_CARDSIM_EXPORT ProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a file named by a profile or scenario (already joined with the
// directory of the document that names it); nullopt when it cannot.
using FileSource = std::function<std::optional<std::string>(const std::string& path)>;
ZU_CARDSIM_EXPORT FileSource diskFiles();

struct EmvRecord {
    int sfi = 0;
    int number = 0;
    std::vector<std::uint32_t> tags;
    Bytes encoded;  // 70 L V, built at load
};

enum class AcDecision { AsRequested, Arqc, Aac };

// How a Mastercard card answers COMPUTE CRYPTOGRAPHIC CHECKSUM in mag-stripe
// mode (tools/cardsim/src/mastercard_checksum.cpp).
struct MagStripeBehaviour {
    bool cvc3 = true;          // false: answers without CVC3 (the card declines)
    Bytes pcii;                // DF4B in every answer; empty: none (a phone: 000000)
    bool onDeviceCvm = false;  // a phone that verifies its holder when the terminal asks
};

// What a contact card does beyond a contactless one: the second GENERATE AC
// (with the CDOL2 data), EXTERNAL AUTHENTICATE and issuer script commands.
struct ContactBehaviour {
    AcDecision secondDecision = AcDecision::AsRequested;
    bool adviceOnDecline = false;         // CID bit 08 with every AAC
    bool signsAac = false;                // an AAC asked for with CDA is signed too (9F26 and 9F4B)
    std::uint8_t reason = 0;              // CID low bits (1: service not allowed)
    std::uint16_t externalAuthenticate = 0x9000;
    std::vector<std::uint16_t> scriptAnswers;  // status per script command, then 9000
    Bytes atr;                            // answer to reset, for a contact slot
    bool blocked = false;                 // SELECT answers 6283 and selects nothing
};

struct EmvApplication {
    Bytes aid;
    std::string label;
    int priority = 0;          // 87; 0 = none
    Bytes kernelId;            // 9F2A in the directory entry; empty = none
    Bytes fciProprietary;      // data objects of A5 after 50 and 87 (9F38, 5F2D, BF0C...)
    Bytes pdol;
    int gpoFormat = 2;
    Bytes aip;
    Bytes afl;
    Bytes gpoExtra;            // further data objects of a format 2 answer
    std::vector<EmvRecord> records;
    std::map<std::uint32_t, Bytes> data;
    std::set<std::uint32_t> getData;
    std::set<std::uint32_t> putData;
    AcDecision decision = AcDecision::AsRequested;
    int generateAcFormat = 2;
    Bytes generateAcExtra;     // further data objects of a format 2 GENERATE AC answer
    // A combined signature hashes the answer's constructed data objects too
    // (else its primitive ones only).
    bool generateAcSignsConstructed = true;
    int internalAuthenticateFormat = 1;
    MagStripeBehaviour magStripe;
    Bytes cardKey;             // 16 bytes: source of cryptograms and checksums
    std::uint16_t atc = 0;     // counter value before the first transaction
    Bytes rrMin{0x00, 0x10}, rrMax{0x00, 0x30}, rrTransmission{0x00, 0x10};
    std::string pin;           // empty = no offline PIN
    int pinTries = 3;
    Bytes staticData;          // data to be authenticated, as the terminal builds it
    Bytes signedFciData;       // data objects the FCI carries signed: the static data start with them
    std::size_t dynamicNumberLength = 8;  // ICC dynamic number of INTERNAL AUTHENTICATE and combined signatures
    // Bytes left off the end of a combined signature's ICC dynamic data: a
    // card that signs less than its dynamic number length promises.
    std::size_t dynamicDataShortBy = 0;
    // The cryptogram type a combined signature names; -1: the one answered.
    int signedCid = -1;
    // Cards that compute their cryptogram first (PERFORM TRANSACTION, then
    // COMPLETE TRANSACTION when the cryptogram comes later).
    struct PerformTransaction {
        bool enabled = false;
        Bytes dol;                            // DF6F: the data the terminal sends
        std::vector<std::uint32_t> tags;      // further data objects of the answer (82, 94 and data)
        bool cda = false;                     // a combined signature in the answer
        bool cryptogramLater = false;         // the cryptogram comes with COMPLETE TRANSACTION
    } performTransaction;
    std::shared_ptr<const RsaKey> iccKey;  // null without PKI
    std::shared_ptr<const ContactBehaviour> contact;  // null: a contactless card
    std::shared_ptr<VisaBehaviour> visa;   // null for a card of another scheme
};

struct EmvProfile {
    std::string name;
    Bytes uid{0x08, 0x11, 0x22, 0x33};
    std::uint8_t sak = 0x20;
    std::vector<EmvApplication> applications;
    std::vector<CaKeyEntry> caKeys;  // the CA keys its certificates need
    int pseSfi = 0;                  // SFI of a contact card's directory; 0: no payment system environment
};

// Builds a profile from its JSON text (see tools/cardsim/README.md); key files
// are read through `files` relative to baseDir. Throws ProfileError.
ZU_CARDSIM_EXPORT EmvProfile loadEmvProfile(const std::string& json, const std::string& baseDir,
                                            const FileSource& files);

}  // namespace cardsim
