// Emv: the EMV contact kernel (kernel id 254), a passive state machine driven
// by the kernel process: state_ct_started on activation, dispatch for every
// later signal while the state is not 0, reset between transactions.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <list>
#include <string>
#include <vector>

#include "kernel_core/kernel_base.h"
#include "kernel_core/tag.h"
#include "kernel_contact_export.h"

class KERNEL_CONTACT_EXPORT Emv : public KernelBase {
public:
    typedef std::vector<std::uint8_t> Bytes;

    // Kernel state values held in the kernel process's state int.
    enum State : int {
        IDLE = 0,
        APPLICATION_INITIATION = 1,
        WAIT_GPO = 2,
        WAIT_READ_RECORD = 3,
        READ_COMPLETE = 4,
        WAIT_INTERNAL_AUTHENTICATE = 5,
        WAIT_ONLINE_PIN = 6,
        WAIT_PIN_TRY_COUNTER = 7,
        WAIT_OFFLINE_PIN = 8,
        WAIT_GET_CHALLENGE = 9,
        WAIT_VERIFY = 10,
        WAIT_ATC = 11,
        WAIT_LAST_ONLINE_ATC = 12,
        WAIT_GAC1 = 13,
        WAIT_ONLINE_ANSWER = 14,
        WAIT_ADVICE1 = 15,
        WAIT_GAC2 = 16,
        WAIT_EXTERNAL_AUTHENTICATE = 17,
        WAIT_SCRIPT71 = 18,
        WAIT_SCRIPT72 = 19,
        WAIT_REFERRAL = 20,
        WAIT_LANGUAGE = 22,
        WAIT_ADVICE3 = 23,
        WAIT_DET = 24,
        WAIT_REFUND_ONLINE_ANSWER = 25,
    };

    // Index of the working byte strings of the kernel base, after the
    // card's keys (KeyList).
    enum WorkList : int {
        GAC_RESPONSE = 4,  // m_gacResponseData
        ODA_DATA = 5,
        AFL = 6,
    };

    Emv();

    // ---- entry points of the kernel process ----
    void state_ct_started(Tag* act);
    void dispatch(int state, Tag* signal) override;
    void reset() override;
    Tag* createEmvDiscretionaryData() override;
    void UpdateWithDetDataCt(Tag* det);

    // ---- outcome builders ----
    void selectNextApplication();
    void endApplication();
    void stopApplication();
    // STOP while a card or PIN answer is awaited: D2 stays as it is.
    void stopOutcome();
    void ct_lrsp();

    // ---- application initiation ----
    void state_ct_iap(Tag* signal);
    bool parseAndStoreFci(Tag* fci);
    void state_language_selected(Tag* signal);

    // ---- card responses, records and data exchange ----
    bool parseAndStoreCardResponse(const Bytes& response);
    bool parseCardResponseHelper(const std::uint8_t* data, std::uint32_t length, std::list<Tag*>& out);
    bool parseCardResponseTags(const std::uint8_t* data, std::uint32_t length, std::list<Tag*>& out);
    // The same for callers holding writable buffers.
    bool parseCardResponseHelper(std::uint8_t* data, std::uint32_t length, std::list<Tag*>& out);
    bool parseCardResponseTags(std::uint8_t* data, std::uint32_t length, std::list<Tag*>& out);
    void state_ct_rad(Tag* signal);
    void state_ct_rad_next(Tag* signal);
    void ctread_complete();
    void state_ct_dex(Tag* signal);
    // A new 5A from 57, or null when 57 gives none.
    Tag* panFromTrack2Data(Tag* track2);

    // ---- offline data authentication ----
    void ctread_complete2();
    bool retrieveKeys();
    bool sda();
    bool start_dda();
    void state_ct_dda(Tag* signal);
    bool dda();
    bool cda(bool first);
    bool RetrieveIssuerKey();
    bool RetrieveICCKey();

    // ---- processing restrictions ----
    void ct_processing_restrictions();

    // ---- cardholder verification ----
    void ct_cardholder_verification();
    bool ct_CvmConditionRulesSatisfied(std::uint8_t condition, std::uint32_t x, std::uint32_t y);
    bool ct_IsCvmCodeSupported(std::uint8_t code);
    // 0 done, 1 waiting for an answer, 2 failed.
    int perform_cvm(std::uint8_t code, std::uint8_t condition);
    void do_external_offline_pin();
    bool RecoverPinKey();
    void state_ct_online_pin(Tag* signal);
    void state_ct_pin_try_counter(Tag* signal);
    void state_ct_offline_pin(Tag* signal);
    void state_ct_get_challenge(Tag* signal);
    void state_ct_verify(Tag* signal);

    // ---- terminal risk management ----
    void ct_terminal_risk_management();
    void state_ct_get_atc(Tag* signal);
    void state_ct_get_atc_register(Tag* signal);
    void write_log();

    // ---- action analysis and GENERATE AC ----
    void ct_terminal_action_analysis();
    void state_ct_gac(Tag* signal);
    void ProcessGenAC1();
    // 1 when a format 2 answer is accepted: its objects are stored and the
    // mandatory ones are there; else 0.
    int ct_ParseAndStoreGacResponse(const Bytes& response);
    // The same on the answer without SW1 SW2; `out` gets the accepted objects.
    int ct_parse_and_store_genac_card_response(const std::uint8_t* data, std::uint32_t length,
                                               const std::string& templateName, std::list<Tag*>& out);
    // 1 when the walk of the template value completed.
    int parse_card_response_tagsct_ext(const std::uint8_t* data, std::uint32_t length, std::list<Tag*>& out,
                                       std::list<Tag*>* all = nullptr);
    Tag* ct_create_emv_data_record();
    Tag* ct_create_emv_discretionary_data();
    Tag* MakeAdvice();
    Tag* MakeReversal();
    void state_ct_advice1(Tag* signal);

    // ---- online processing, scripts, completion ----
    void state_ct_online_request(Tag* signal);
    void state_ct_online_request2(Tag* signal);
    void state_ct_referral(Tag* signal);
    void ProcessIAD();
    void state_ct_externl_authenticate(Tag* signal);
    void process_script71();
    void state_ct_script_71(Tag* signal);
    void process_script72();
    void state_ct_script_72(Tag* signal);
    void state_ct_gac2(Tag* signal);
    void ProcessGenAC2();
    void state_ct_advice3(Tag* signal);

    // ---- members ----
    bool m_expiryCheckDisabled = false;
    bool m_pinBypassed = false;
    std::list<Tag*> m_scriptCommands;
    std::list<Tag*> m_actScripts;
    Bytes m_pinKeyModulus;
    Bytes m_pinKeyExponent;
    std::list<Tag*> m_scripts71;
    std::list<Tag*> m_scripts72;
    int m_sc = 0;
    int m_scriptSeq = 0;
    Tag* m_finalOutcome = nullptr;
    Bytes m_ddolData;
    Bytes m_pinBlock;
    bool m_odaFailed = false;
    bool m_cdaPending = false;
    std::uint8_t m_rcp = 0;
    int m_cvmRuleIndex = 0;
    Bytes m_pdolData;
    Bytes m_cdol1Data;
    Bytes m_gacDolData;
    bool m_cvmApplied = false;
    std::uint8_t m_d2Flag = 1;
    // Wrong PINs with tries left in this transaction; past the bound the
    // PIN pad counts as not working.
    int m_wrongPins = 0;
    static constexpr int kMaxWrongPins = 15;

    // Seam for the kernel process stand-in: the local clock (9A and 9F21 when
    // the terminal gives none). Unset: the system clock.
    std::function<std::time_t()> localClock;

private:
    void setState(int state);
    int state() const;
    // The common endings of a waiting state: TRY AGAIN on a level-1 error
    // (or an answer too short for its status bytes), the STOP outcome on
    // STOP. True when the signal was one of them.
    bool levelOneOrStop(Tag* signal);
    // The STOP outcome on STOP; true when the signal was STOP.
    bool stopped(Tag* signal);
    // The R-APDU of an RA with status 9000; null after the level-1, STOP or
    // END APPLICATION ending it called for, or for any other signal.
    const Bytes* cardAnswer(Tag* signal);
    // An OUT holding these objects to the main process; the kernel goes idle.
    void sendOut(std::initializer_list<Tag*> objects);
    // APPROVED (1) or DECLINED (2) with the data record, unsent.
    Tag* finalOutcome(int status);
    void sendOutcome(Tag* out);
    void onlineRequest(int nextState);
    void serviceNotAllowed();
    // A GENERATE AC answer of format 2 or 1, stored.
    // The first answer's format lines belong to the first GENERATE AC only.
    bool parseGacAnswer(const Bytes& response, bool formatLines);
    // After the 71 scripts the second GENERATE AC goes out without its own line.
    void sendSecondGenerateAc(bool labelled);
    void completion();
    void runScripts(bool beforeFinal);
    void scriptAnswer(Tag* signal, bool beforeFinal);
    void scriptCommandFailed(std::uint8_t tvrBit);
    void resumeCvm();
    void cvmFailedWalk();
    void walkCvmRules(std::size_t from);
    // An offline PIN entry through the host: the card's answer to its
    // VERIFY (an RA, or an L1RSP) for state 10, or null when the entry went
    // on otherwise (GET CHALLENGE sent, the CVM List resumed).
    Tag* offlinePinEntry();
    // The PIN pad's answer to an offline PIN entry, as offlinePinEntry; with
    // showAnswer (the enciphered PIN's entry) its code and the answer are
    // written, the plaintext PIN's entry writes neither.
    Tag* offlinePinResult(const Bytes& output, bool showAnswer = false);
    // One answer to VERIFY in state 10; the next one to handle, or null.
    Tag* verifyAnswer(Tag* signal);
    // PIN pad not working: the method failed, the CVM List resumes.
    void pinPadFailed();
    // MSG to the display: a copy of DF8116 with this message identifier.
    void message(std::uint8_t id);
};
