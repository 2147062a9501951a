// The card's signatures: signed static application data (93) under the
// issuer key, and signed dynamic application data (9F4B) under the ICC key,
// with the layout of the ICC dynamic data of a combined signature.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel_common/certificates.h"

class TagBase;

namespace kernel_common {

// The debug lines of the signature checks, in the wording of the kernel that
// runs them; a null label writes nothing. A label shown with numbers is a
// format taking the numbers named beside it.
struct SignedDataLabels {
    // Signed static application data (93).
    const char* ssadLength = "iss = %d, ssad = %d";  // issuer modulus, 93 lengths
    const char* ssadDecrypted = "SSAD Decrypted";
    const char* ssadFormat = "Invalid SSAD format";
    const char* sdaTag = "Invalid tag in SDA";
    const char* ssadHash = "Hash verification failed SDA";
    // Signed dynamic application data (9F4B).
    const char* sdadLength = "Size mismatch %d - %d";  // 9F4B, ICC modulus lengths
    const char* sdadDecrypted = "SDA  Decrypted";
    const char* sdadShort = "Size is less than 24 bytes";
    const char* sdadFormat = nullptr;  // 6A, BC, format or hash algorithm wrong
    const char* sdadBlock = nullptr;         // hex dump of the opened signature, before its hash is checked
    const char* sdadComputedHash = nullptr;  // hex dump of the hash computed over it
    const char* sdadHash = "hash";
    // The transaction data hash code of a combined signature (hex dumps),
    // then the checks against it and against 9F27.
    const char* hashCode = "TDHC: ";
    const char* signedHashCode = "hash2";
    const char* hashCodeDiffers = "hashx";
    const char* hashCodeDiffersDump = nullptr;  // hex dump of the signed hash code when it differs
    const char* cid = "CID1 = %02x, CID2 = %02x";  // signed CID, 9F27
};

// The lines of fast DDA (the Visa kernel's, which UnionPay's follows): the
// opened signature, the hash computed over it, and a wrong hash.
SignedDataLabels fastDdaLabels();

// Opens 93 with the issuer key and checks it over the static data to be
// authenticated; on success `dataAuthenticationCode` holds its 2 bytes (9F45).
KeyResult verifySignedStaticData(const PublicKey& issuer, const Bytes& ssad, const Bytes& staticData,
                                 const Bytes& sdaTagList, Bytes& dataAuthenticationCode,
                                 const SignedDataLabels& labels = {});

struct SignedDynamicData {
    Bytes block;            // the recovered signature
    Bytes iccDynamicData;   // the LDD bytes after the length
};

// Opens 9F4B with the ICC key: header 6A, trailer BC, the format byte
// (05, or 95 where a kernel asks for it), hash algorithm 01, the hash over
// the block and `hashedAfter` (the unpredictable number for a combined
// signature, the DDOL data for INTERNAL AUTHENTICATE), and the ICC dynamic
// data inside the block before its padding and hash. Nothing is read beyond
// the recovered block, whatever the key length.
KeyResult recoverSignedDynamicData(const PublicKey& icc, const Bytes& sdad, const Bytes& hashedAfter,
                                   std::uint8_t format, SignedDynamicData& out, const SignedDataLabels& labels = {});
// The same in two steps, for a kernel that checks its own data between
// them: the signature opened (length, public key operation, size, header,
// trailer, format and hash algorithm), then its hash and ICC dynamic data.
KeyResult openSignedDynamicData(const PublicKey& icc, const Bytes& sdad, std::uint8_t format, Bytes& block,
                                const SignedDataLabels& labels = {});
KeyResult checkSignedDynamicData(Bytes block, const Bytes& hashedAfter, SignedDynamicData& out,
                                 const SignedDataLabels& labels = {});

// The ICC dynamic data of a combined signature: the dynamic number, the
// cryptogram information data, the cryptogram and the transaction data hash
// code; what follows them is left to the kernel.
struct CombinedDynamicData {
    Bytes dynamicNumber;
    std::uint8_t cid = 0;
    Bytes cryptogram;            // 8 bytes
    Bytes transactionDataHash;   // 20 bytes
    std::size_t end = 0;         // offset of the first byte after the hash code
};
// False when the data are too short for their own dynamic number length.
bool parseCombinedDynamicData(const Bytes& iccDynamicData, CombinedDynamicData& out);

// The last checks of a combined signature, the same in every kernel: its
// transaction data hash code against the SHA-1 of the kernel's own
// transaction data, then its CID against 9F27 of the answer. Accepted: the
// ICC dynamic number 9F4C and the cryptogram 9F26 come from the signature.
// A different (or missing) 9F27 gives way to the signed CID.
enum class CombinedCheck { Accepted, HashDiffers, CidDiffers };
CombinedCheck checkCombinedDynamicData(TagBase* db, const CombinedDynamicData& d, const Bytes& transactionData,
                                      const SignedDataLabels& labels = {});

// The hash code lines of a combined signature (`hashCode`, `signedHashCode`)
// for a kernel that shows them before the ICC dynamic data's layout is
// checked: the code of the kernel's transaction data, and the one the data
// carry as far as they reach. It then leaves them out of
// checkCombinedDynamicData's labels.
void showHashCodes(const Bytes& iccDynamicData, const Bytes& transactionData, const SignedDataLabels& labels);

// The dynamic number of INTERNAL AUTHENTICATE data: its length byte must be
// 2 to 8 and leave room in the ICC dynamic data.
bool dynamicNumberOf(const Bytes& iccDynamicData, Bytes& out);

}  // namespace kernel_common
