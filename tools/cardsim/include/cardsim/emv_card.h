#pragma once
// The EMV contactless card engine: serves any EmvProfile.
//
// Commands: SELECT (PPSE and AID), GET PROCESSING OPTIONS (format 1 or 2),
// READ RECORD, GET DATA, PUT DATA, GENERATE AC (with CDA), INTERNAL
// AUTHENTICATE, GET CHALLENGE, VERIFY (plaintext or enciphered under the ICC
// key with the last challenge), and the Mastercard
// COMPUTE CRYPTOGRAPHIC CHECKSUM, EXCHANGE RELAY RESISTANCE DATA and RECOVER
// AC, and the Mir PERFORM TRANSACTION and COMPLETE TRANSACTION (mir_card.cpp).
// Application cryptograms come from the card key and the transaction
// counter, so they change with every transaction.
#include <optional>

#include "cardsim/card.h"
#include "cardsim/emv_profile.h"
#include "zu_cardsim_export.h"

namespace cardsim {

class ZU_CARDSIM_EXPORT EmvCard : public Card {
public:
    explicit EmvCard(EmvProfile profile);

    Bytes uid() const override { return profile_.uid; }
    std::uint8_t sak() const override { return profile_.sak; }
    Bytes apdu(const Bytes& command) override;
    void reset() override;

    const EmvProfile& profile() const { return profile_; }
    std::uint16_t atc(std::size_t application = 0) const;
    // The data of the last COMPUTE CRYPTOGRAPHIC CHECKSUM answered (the
    // terminal's UDOL data), for checks of the tracks built from it.
    const Bytes& lastChecksumData() const { return lastChecksumData_; }

private:
    struct Command {
        std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
        Bytes data;
        bool hasLe = false;
    };
    static bool parse(const Bytes& raw, Command& cmd);

    Bytes selectFile(const Command& c);
    Bytes getProcessingOptions(const Command& c);
    Bytes readRecord(const Command& c);
    Bytes directoryRecord(const Command& c);
    Bytes getData(const Command& c);
    Bytes putData(const Command& c);
    Bytes generateAc(const Command& c);
    Bytes internalAuthenticate(const Command& c);
    Bytes getChallenge(const Command& c);
    Bytes verify(const Command& c);
    Bytes computeCryptographicChecksum(const Command& c);
    Bytes exchangeRelayResistanceData(const Command& c);
    Bytes recoverAc(const Command& c);
    // The Visa card's own answers (visa_card.cpp).
    Bytes visaGetProcessingOptions(EmvApplication& app);
    Bytes visaIssuerCommand(const Command& c);
    Bytes performTransaction(const Command& c);
    Bytes completeTransaction(const Command& c);

    // Contact cards (contact_card.cpp): the CID a contact profile gives,
    // the second GENERATE AC, EXTERNAL AUTHENTICATE and script commands.
    std::uint8_t contactCid(const EmvApplication& app, std::uint8_t cid) const;
    Bytes secondGenerateAc(const Command& c);
    std::optional<Bytes> contactCommand(const Command& c);
    // The GENERATE AC answer for a cryptogram type, with CDA over the data
    // hashed before the answer's own objects when asked.
    Bytes answerGenerateAc(EmvApplication& app, const Command& c, std::uint8_t cid, const Bytes& unpredictable,
                           const Bytes& hashedBefore);

    EmvApplication* selected();
    Bytes mac(const Bytes& label, const Bytes& input) const;
    Bytes randomBytes(std::size_t n);
    Bytes checkPin(const Bytes& pinBlock);

    EmvProfile profile_;
    // Persistent state per application: counter, PIN tries, last answer to
    // GENERATE AC for recovery; the last PERFORM TRANSACTION's data and
    // answer and the COMPLETE TRANSACTION answer it left, which a card
    // presented again repeats.
    struct Persistent {
        std::uint16_t atc = 0;
        int pinTries = 0;
        Bytes lastGenerateAc;
        bool holderVerified = false;  // a phone's holder verified on it for the next tap
        Bytes lastPerformData, lastPerformAnswer, lastCompleteAnswer;
    };
    std::vector<Persistent> persistent_;
    // Session state, gone when the card loses power.
    int selected_ = -1;
    bool pseSelected_ = false;  // the payment system environment of a contact card
    int lastFound_ = -1;        // the application the last SELECT found, for SELECT NEXT
    bool gpoDone_ = false;
    Bytes pdolData_;
    Bytes terminalEntropy_, deviceEntropy_;
    bool relayResistanceDone_ = false;
    Bytes challenge_;  // last GET CHALLENGE, used once by an enciphered VERIFY
    Bytes lastChecksumData_;
    int generateAcCount_ = 0;
    Bytes cdol1Data_;  // data of the first GENERATE AC, hashed again by the second
    std::size_t scriptCommands_ = 0;
    bool performed_ = false;  // PERFORM TRANSACTION ran in this session
    std::uint64_t randomCounter_ = 0;
    std::size_t scriptAnswers_ = 0;  // issuer script commands answered since the last SELECT
};

}  // namespace cardsim
