// Mcl: the Mastercard contactless kernel (kernel id 2), a passive state
// machine driven by the kernel process: state_started_k2 on activation,
// dispatch for every later signal while the state is not 0, reset between
// transactions, Clean for every CLEAN signal.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "kernel_core/tag.h"
#include "kernel_core/kernel_base.h"
#include "kernel_mastercard/torn_log.h"
#include "kernel_mastercard_export.h"

// Consecutive failed mag-stripe transactions, kept for the life of the process.
KERNEL_MASTERCARD_EXPORT extern int failed_ms_cntr;

class KERNEL_MASTERCARD_EXPORT Mcl : public KernelBase {
public:
    typedef std::vector<std::uint8_t> Bytes;

    // Kernel state values held in the kernel process's state int.
    enum State : int {
        IDLE_NONE = 0,
        S1_IDLE = 2,
        S2_WAIT_PDOL_DATA = 3,
        S3_WAIT_GPO = 4,
        SR1_WAIT_RRP = 5,
        S7_WAIT_MS_READ_RECORD = 6,
        S4_WAIT_EMV_READ_RECORD = 7,
        S5_WAIT_GET_DATA = 8,
        S4X_WAIT_AFTER_RECORD_ERROR = 9,
        S6_WAIT_EMV_FIRST_WRITE_FLAG = 10,
        S16_WAIT_PRE_GAC_BALANCE = 11,
        S12_WAIT_PUT_DATA_BEFORE_GAC = 12,
        S9_WAIT_GAC1 = 13,
        S10_WAIT_RECOVER_AC = 14,
        S8_WAIT_MS_FIRST_WRITE_FLAG = 15,
        S13_WAIT_CCC1 = 16,
        S14_WAIT_CCC2 = 17,
        S17_WAIT_POST_GAC_BALANCE = 18,
        S15_WAIT_PUT_DATA_AFTER_GAC = 19,
        S11_WAIT_GAC2 = 20,
    };

    // Index of the working byte strings of the kernel base, after the
    // card's keys (KeyList).
    enum WorkList : int {
        GAC_RESPONSE = 4,
        STATIC_DATA = 5,
        ACTIVE_AFL = 6,
    };

    // What an ending carries as discretionary data FF8106: the error
    // indication alone, the EMV-mode or the mag-stripe discretionary data.
    enum class Discretionary { ErrorOnly, Full, MagStripe };

    // One parameterised ending: every field left at its "keep" value leaves
    // that part of the outcome objects as it is.
    struct Ending {
        int status = -1;          // DF8129 byte 1 high nibble
        int start = -1;           // DF8129 byte 2 high nibble
        int fieldOff = -1;        // DF8129 byte 7
        std::uint8_t flagsSet = 0;  // DF8129 byte 5 bits to set
        int l1 = -1, l2 = -1, l3 = -1;
        int sw12 = -1;            // DF8115 bytes 4-5
        int msgOnError = -1;      // DF8115 byte 6
        int uiMessage = -1;       // DF8116 byte 1
        int uiStatus = -1;        // DF8116 byte 2
        int uiHold = -1;          // DF8116 bytes 3-5
        bool uiHoldFromDF812D = false;
        bool carryUi = false;     // OUT carries DF8116
        Discretionary discretionary = Discretionary::ErrorOnly;
    };

    // ---- entry points of the kernel process ----
    void state_started_k2(Tag* act);
    void dispatch(int state, Tag* signal) override;
    void reset() override;
    void Clean(Tag* clean);

    // ---- base hooks ----
    bool isCvmConditionDataPresent(std::uint8_t code) override;
    Tag* createEmvDiscretionaryData() override;

    // ---- states ----
    void state_idle(Tag* signal);   // S1
    void state2(Tag* signal);       // S2
    void state3(Tag* signal);       // S3
    void stateR1(Tag* signal);      // SR1
    void state7(Tag* signal);       // S7
    void state4(Tag* signal);       // S4
    void state5(Tag* signal);       // S5
    void state4x(Tag* signal);      // S4X
    void state6(Tag* signal);       // S6
    void state16(Tag* signal);      // S16
    void state12(Tag* signal);      // S12
    void state9(Tag* signal);       // S9
    void state10(Tag* signal);      // S10
    void state8(Tag* signal);       // S8
    void state13(Tag* signal);      // S13
    void state14(Tag* signal);      // S14
    void state17(Tag* signal);      // S17
    void state15(Tag* signal);      // S15
    void state11(Tag* signal);      // S11

    // ---- start states and relay resistance ----
    void s3r1();
    void s3_invalid_response();

    // ---- card response parsing ----
    int parseAndStoreFci(Tag* fci);
    int parseAndStoreGpoResponse(const Bytes& response);
    int parseCardResponseHelper(const std::uint8_t* data, std::uint32_t len, const std::string& templateName,
                                std::list<Tag*>& out);
    int parseCardResponseTags(const std::uint8_t* data, std::uint32_t len, const std::string& parent,
                              std::list<Tag*>& out);
    int parseCardResponseTagsExt(const std::uint8_t* data, std::uint32_t len, const std::string& parent,
                                 std::list<Tag*>& out, std::list<Tag*>* all);
    Tag* parseAndStoreCardResponseTag(const Bytes& response);

    // ---- data exchange ----
    void updateWithDetData(Tag* det);
    std::string GetNextGetDataTagFromList(std::list<std::string>& names);

    // ---- restrictions and cardholder verification ----
    void processingRestrictions();
    int cvmSelection();
    int isCvmCodeSupported(std::uint8_t code);
    int isCvmConditionSatisfied(std::uint8_t condition, std::uint32_t x, std::uint32_t y, std::uint8_t code);

    // ---- record reading, action analysis and GENERATE AC preparation ----
    int s456();
    // 1 when no balance is read, 0 when GET DATA 9F50 went to the card.
    int preGenACBalanceReading();
    int s456_AfterBR1();
    void terminalActionAnalysis();
    // IDS one-way functions of data storage versions 1 and 2: 8 bytes.
    Bytes OWHF2(const Bytes& pd);
    Bytes OWHF2AES(const Bytes& c);
    // The GENERATE AC C-APDU, or null when the transaction has been ended.
    Tag* prepareGenerateAC();
    // PUT DATA of the next Tags To Write Before Gen AC entry (state S12);
    // false when none is left or it cannot be encoded (writing stops).
    bool putNextDataBeforeGenAC();
    // RECOVER AC for a torn record of this card, else GENERATE AC; the
    // debug labels are those of S456, or of S12 after the writing.
    void recoverOrGenerateAC(bool afterPutData);
    void cardErrorEndingWithHold(std::uint8_t l2, Discretionary dd = Discretionary::Full);
    // The DS ID a card must hold for its PAN and PAN Sequence Number.
    static Bytes expectedDsId(const Bytes& pan, const Bytes* psn);

    // ---- GENERATE AC answers, CDA checks, balances ----
    bool parseAndStoreGacResponse(const Bytes& response);
    // One template (of that name when given) and nothing but 00 filler after
    // it: its objects that pass the card data rules are stored and listed in
    // `stored`; false, nothing stored and the list empty otherwise.
    bool parseAndStoreGenacCardResponse(const std::uint8_t* data, std::uint32_t len, const std::string& templateName,
                                        std::list<Tag*>& stored);
    // False when GET DATA 9F50 went to the card (state S17).
    bool postGenACBalanceReading();
    void s9_AfterBR2();
    void s10_AfterBR2();
    void s910_CDA();
    void s910_NOCDA();
    void s910_ValidResponse();
    void s910_InvalidResponse1();
    void s910_InvalidResponse2();
    void s11_AfterBR2();
    void s11_CDA();
    void s11_NOCDA();
    void s11_ValidResponse();
    void s11_InvalidResponse1();
    void s11_InvalidResponse2();

    // ---- public keys and dynamic signature ----
    bool retrieveKeys();
    bool VerifySignedDynamicApplicationData(Bytes& iccDynamicData);

    // ---- data records ----
    void createEmvDataRecord();
    void createMsDataRecord();
    void createMsDiscretionaryData();

    // ---- track data ----
    // Nibble n of the bytes (high nibble of byte n/2 when n is even); 0 and
    // no write outside the bytes.
    static int GetNb(const Bytes& bytes, int n);
    static void PutNb(Bytes& bytes, int n, int digit);
    static Bytes getDiscretionaryDataFromTrack2(const Bytes& track2, bool& ok);
    static Bytes getDiscretionaryDataFromTrack1(const Bytes& track1, bool& ok);
    void assembleTrack2Data(std::uint8_t d);
    void AssembleTrack1Data(std::uint8_t d);
    void AssembleTrack2EquivalentData(bool fromSecondGenerateAc);

    // ---- mag-stripe mode ----
    void s78();
    // Stores 9F36, 9F60, 9F61 and DF4B of a COMPUTE CRYPTOGRAPHIC CHECKSUM
    // answer (template 77, status bytes last); false when it does not parse.
    bool parseAndStoreCccResponse(const Bytes& response);
    // Back-off wait, then the card-error ending; the caller set the L2 code.
    void s13_InvalidResponse();
    void s14_InvalidResponse();
    // The back-off before an unsuccessful mag-stripe ending: the wait grows
    // with failed_ms_cntr, which it counts up (to 5); `label` names the place.
    void backOff(int label);
    // Sleeps `ms` milliseconds on the kernel's thread.
    void Wait(int ms);

    // ---- endings ----
    void endTransaction(const Ending& ending);
    void stopEnding(Discretionary dd);
    void timeoutEnding(Discretionary dd);
    void communicationErrorEnding(std::uint8_t l1, Discretionary dd);
    void cardErrorEnding(std::uint8_t l2, Discretionary dd, int sw12 = -1);
    void selectNextEnding(std::uint8_t l2, Discretionary dd);
    // What every state awaiting a card answer does alike: takes in DET data
    // (where `detLabel` is given; else a DET is ignored) and ends on a lost
    // card or a STOP, each with its label. True when the signal is the card's
    // answer, which the state then handles.
    bool isCardAnswer(Tag* signal, Discretionary dd, const char* detLabel = nullptr, const char* l1Label = nullptr,
                      const char* stopLabel = nullptr);

    // ---- fields ----
    Tag* displacedTornRecord = nullptr;
    std::list<std::string> tagsToReadYet;
    std::list<std::string> dataNeeded;
    std::list<Tag*> dataToSend;
    std::list<Tag*> tagsToWriteYetBeforeGenAc;
    std::list<Tag*> tagsToWriteYetAfterGenAc;
    std::string activeTag;
    std::uint32_t returnState = 0;
    TornLog::Position tornRecordPosition;
    Tag* tornRecord = nullptr;
    std::string requestedTag;
    std::uint8_t nUN = 0;
    std::uint8_t acType = 0;
    std::uint8_t odaStatus = 0;
    std::uint8_t nextCmd = 0x80;
    Tag* readerContactlessTransactionLimit = nullptr;

    // Seams for the kernel process stand-in: the local clock (9A and 9F21
    // when the terminal gives none) and the back-off sleep. Unset: the
    // system clock and a real sleep.
    std::function<std::time_t()> localClock;
    std::function<void(int ms)> sleeper;

private:
    void setState(int state);
    // Four random bytes from the host into 9F37; false (and the transaction
    // ended) when the host gave any other count.
    bool newUnpredictableNumber();
    // Four random bytes from the host; any other count ends the transaction
    // (TERMINAL DATA ERROR) with that discretionary data and gives false.
    bool fourRandomBytes(Bytes& out, Discretionary dd);
    bool pdolDataMissing(bool addToDataNeeded);
    void sendGetProcessingOptions();
    void moveKnownTagsToDataToSend();
    bool dekConditionMet() const;
    void sendDek(bool withDataNeeded);
    // Before the card's last command: the tags still to read go to the
    // terminal as they stand (known but absent ones empty), in a DEK when
    // anything is to be sent; `dekLabel` names that step.
    void sendTagsToReadYet(const char* dekLabel);
    void setUpWriteLists();
    int storeFciLevel(Tag* level, const std::string& parent);
    bool gpoFormat1(const Bytes& body);
    void sendRelayResistanceCommand();
    void sendFirstRecordOrData();
    // The answer of COMPUTE CRYPTOGRAPHIC CHECKSUM in S13 or, with on-device
    // cardholder verification, S14.
    void checksumAnswer(Tag* signal, bool onDeviceCvm);
};
