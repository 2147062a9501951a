#pragma once
// What a Visa card adds to a profile (its optional "visa" member): the
// GET PROCESSING OPTIONS answer of a qVSDC or MSD card, with its cryptogram
// and the signed dynamic data of fast DDA, and the answers of the second
// tap's EXTERNAL AUTHENTICATE and issuer script commands. A UnionPay card
// (its "unionpay" member) answers GET PROCESSING OPTIONS the same way.
#include <cstdint>
#include <vector>

namespace cardsim {

struct VisaBehaviour {
    // The cryptogram the card answers GET PROCESSING OPTIONS with: a
    // transaction certificate unless the terminal wants an online
    // cryptogram (AsRequested), always an ARQC, or always an AAC.
    enum class Cryptogram { AsRequested, Arqc, Aac };
    Cryptogram cryptogram = Cryptogram::AsRequested;
    // The cryptogram type stands in byte 5 of 9F10 instead of in 9F27.
    bool cidInIad = false;
    // Signs fast DDA data (9F4B) when it answers other than an AAC.
    bool sign = false;
    std::uint8_t sdadFormat = 0x05;
    // The format byte of the signed data with an online cryptogram; 0: the
    // format of the other cryptograms.
    std::uint8_t sdadFormatArqc = 0x00;
    // Data objects of the profile's "data" in the answer, in order.
    std::vector<std::uint32_t> gpoTags;
    std::uint16_t externalAuthenticate = 0x9000;
    // Answers to issuer script commands in turn; then 9000.
    std::vector<std::uint16_t> scriptAnswers;
};

}  // namespace cardsim
