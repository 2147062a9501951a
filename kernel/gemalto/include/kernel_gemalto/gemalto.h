// Gemalto: the Gemalto contactless kernel (kernel id 252), a passive state
// machine driven by the kernel process: state_started_gemalto on activation,
// dispatch for every later signal while the state is not 0, reset between
// transactions. Payments, data retrieval (GET DATA), data element update
// (PUT DATA), the offline authentication transaction and the second tap
// that carries the issuer's answer all run through it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "kernel_core/kernel_base.h"
#include "kernel_core/tag.h"
#include "kernel_gemalto_export.h"

class KERNEL_GEMALTO_EXPORT Gemalto : public KernelBase {
public:
    typedef std::vector<std::uint8_t> Bytes;

    // Kernel state values held in the kernel process's state int.
    enum State : int {
        IDLE = 0,
        WAIT_ECHO = 1,
        WAIT_SCRIPT_71 = 2,
        WAIT_GAC2 = 3,
        WAIT_SCRIPT_72 = 4,
        WAIT_GET_DATA = 5,
        WAIT_PUT_DATA_TYPE1 = 6,
        WAIT_GPO = 7,
        WAIT_PUT_DATA_TYPE2 = 8,
        WAIT_READ_RECORD = 9,
        WAIT_INTERNAL_AUTHENTICATE = 10,
        WAIT_GET_ATC = 11,
        WAIT_GET_ATC_REGISTER = 12,
        WAIT_GAC = 13,
        WAIT_PUT_DATA_TYPE3 = 14,
        WAIT_GET_BALANCE = 15,
        WAIT_GET_CRM = 16,
    };

    // Index of the working byte strings of the kernel base, after the
    // card's keys (KeyList).
    enum WorkList : int {
        GAC_RESPONSE = 4,
        ODA_DATA = 5,
        AFL_WORK = 6,
    };

    // What an outcome carries as discretionary data FF8106.
    enum class Discretionary { None, IfAny, Always };
    static constexpr int kUiAsMapped = -2;  // DF8116 as the CVM mapping left it

    // One parameterised ending; fields left at their defaults leave that
    // part of the outcome objects as it is.
    struct Ending {
        std::uint8_t status = 0;   // DF8129 byte 1 high nibble
        int start = -1;            // byte 2 high nibble
        int onlineData = -1;       // byte 3 high nibble
        int fieldOff = -1;         // byte 7
        bool removalTimeout = false;  // byte 8 from DF810D
        std::uint8_t flags = 0;    // byte 5 bits to set
        int uiMessage = -1;        // DF8116 with this message, or kUiAsMapped; -1: none
        std::uint8_t uiStatus = 0x04;
        bool hold = false;         // hold time 000013
        bool balance = false;
        Discretionary discretionary = Discretionary::None;
        int record = 0;            // data record type
    };

    // ---- entry points of the kernel process ----
    void state_started_gemalto(Tag* act);
    void dispatch(int state, Tag* signal) override;
    void reset() override;
    int gmt_k26();

    // ---- outcomes ----
    void gmt_transactionCompletedOnError();
    void gmt_finTransactionCompletedErrReact(int recordType);
    void gmt_finTransactionCompletedTryAnotherInterface();
    void gmt_finTransactionCompletedOnDeviceCvmRequested();
    void gmt_finTransactionCompletedDeclinedAAC(int recordType);
    void gmt_finTransactionCompletedApprovedTC();
    void gmt_finTransactionCompletedOnlineRequestSecondTapForIR();
    void gmt_finTransactionCompletedOnlineRequestLongTap();
    void gmt_finTransactionCompletedOnlineRequestNoTap();
    void gmt_nonFinTransactionCompletedRetrievalDataElements();
    void gmt_nonFinTransactionCompletedDataElementsUpdateUsingPutData();
    void gmt_nonFinTransactionCompletedOfflineAuthentication();
    void gmt_transactionCacellationByReader();
    void gmt_commErrorPaymentNotCompeted();
    void gmt_commErrorUnknownPaymentResult();
    Tag* gmt_MakeDataRecord(int recordType);

    // ---- initialisation, GET PROCESSING OPTIONS, records ----
    void state_init_transaction_gemalto(Tag* act);
    Tag* gmt_makeDynamicTerminalParameters(Tag* act);
    int parseAndStoreFci(Tag* fci, Tag*& target);
    void state_init_transaction_gemalto_phase1();
    void gmt_k25();
    void gmt_initiateApplicationProcessing();
    void state_gmt_echo(Tag* signal);
    void state_gmt_gpo(Tag* signal);
    void gmt_readApplicationData();
    void state_gmt_rad(Tag* signal);
    void gmt_readCompleted();

    // ---- data retrieval and update ----
    void gmt_retrievalDataElementsEprom();
    void state_gmt_get_data(Tag* signal);
    void gmt_k43_2();
    void gmt_updateDataElementsEprom();
    void state_gmt_put_data_type1(Tag* signal);
    void gmt_k54_commProblem();
    void gmt_k54_noCommProblem();
    void gmt_updateDataElementsEprom2();
    void state_gmt_put_data_type2(Tag* signal);
    void gmt_k74_commProblem();
    void gmt_k74_noCommProblem();

    // ---- second tap: issuer response, scripts, second GENERATE AC ----
    void gmt_onlineResponseProcessing();
    void gmt_process_script71();
    void state_gmt_script_71(Tag* signal);
    void gmt_k34();
    void state_gmt_gac2(Tag* signal);
    void gmt_k35(Tag* response);
    void gmt_k36();
    void gmt_process_script72();
    void state_gmt_script_72(Tag* signal);
    void gmt_k37();

    // ---- offline data authentication ----
    void gmt_offlineCamSelection();
    void state_gmt_internal_authenticate(Tag* signal);
    void gmt_offlineCamChecking();
    int gmt_retrieveKeys(bool panRequired);
    int gmt_sda();
    int gmt_dda();
    int gmt_cda();

    // ---- restrictions, cardholder verification, risk management, action analysis ----
    void gmt_processingRestrictions();
    void gmt_cardholderVerificationMethodSelection();
    void gmt_emvCardholderVerification();
    bool gmt_isCvmCodeSupported(std::uint8_t code);
    bool gmt_isCvmCodeRecognized(std::uint8_t code);
    bool gmt_CvmConditionRulesSatisfied(std::uint8_t condition, std::uint32_t x, std::uint32_t y);
    void gmt_terminalRiskManagement();
    void state_gmt_get_atc(Tag* signal);
    void state_gmt_get_atc_register(Tag* signal);
    void gmt_terminalActionAnalysis();

    // ---- first GENERATE AC, card answers, balance, final decision ----
    void gmt_cardActionAnalysis();
    int gmt_parseCardResponse(const Bytes& rapdu, std::list<Tag*>& accepted, std::list<Tag*>& all,
                              const std::string& templateName);
    void state_gmt_gac(Tag* signal);
    void gmt_145();
    void gmt_updateDataElementsEprom3();
    void state_gmt_put_data_type3(Tag* signal);
    void gmt_cardBalanceRetrieval();
    void state_gmt_get_balance(Tag* signal);
    void state_gmt_get_crm(Tag* signal);
    void gmt_k164();
    void gmt_kernelDeactvation();

    // ---- members ----
    std::uint8_t m_resumeFromEcho = 0;
    std::uint8_t m_odaMethod = 0;  // 0 none, 1 SDA, 2 CDA, 3 DDA
    std::uint8_t m_errorReaction = 0;
    std::uint8_t m_updateRequested = 0;
    std::uint8_t m_gac2Result = 0;  // 0 none, 1 error, 2 TC, 3 other
    std::uint8_t m_scriptsDone = 0;
    std::uint8_t m_issuerDeclined = 0;
    std::uint32_t m_echoEnabled = 0;
    Tag* m_echoResponse = nullptr;
    Tag* m_mdtp = nullptr;
    std::list<Tag*> m_getDataList;
    std::list<Tag*> m_updateA2, m_updateA3, m_updateA4;
    std::uint8_t m_updateStop = 0;
    std::uint8_t m_cdaRequested = 0;
    std::list<Tag*> m_scriptCommands;
    std::uint32_t m_scriptSeq = 0;
    std::uint32_t m_sc = 0;
    std::list<Tag*> m_scripts71, m_scripts72;
    std::uint8_t m_rcp = 0;
    Bytes m_pdolData;
    Bytes m_cdol1Data;
    Bytes m_ddolData;

    // Seams for the kernel process stand-in: the local clock (9A and 9F21
    // when the terminal gives none), and a hook that sees the dynamic terminal
    // parameters once built (templates the activation cannot carry). Unset:
    // the system clock, no hook.
    std::function<std::time_t()> localClock;
    std::function<void(Tag* bf76)> terminalParametersHook;

private:
    void setState(int state);
    // Sends a command to the card in the given state; a command that could
    // not be built (data over 255 bytes) ends the transaction instead.
    void sendCommand(int state, Tag* command);
    void continueAfterOdaSelection();
    // The restriction checks themselves; false when the card's effective
    // date cannot be read.
    bool checkRestrictions();
    bool offlineAuthenticationTransaction();
    Tag* outcomeWithUi(std::uint8_t message, std::uint8_t status, bool hold);
    void finish(Tag* out);
    void addDiscretionaryData(Tag* out, bool always);
    void addBalance();
    void mapCvm(bool approval);
    // 1 second tap, 2 long tap, 3 no tap.
    void onlineRequestOutcome(int tap);
    void nonFinancialOutcome(bool authentication);
    void endWith(const Ending& ending);
    bool sendNextTemplate(std::list<Tag*>& templates, int state, const char* sendLabel);
    void putDataAnswer(Tag* signal, bool type1);
    void updateContinuation(std::list<Tag*>& refusedFrom, bool afterType1);
    void sendNextScriptCommand(bool before);
    void scriptAnswer(Tag* signal, bool before);
    void fillScriptLists();
    bool writeNextA4(bool afterSuccess);
    Tag* storeGetDataAnswer(const Bytes& rapdu, const std::string& requested);
};
