// Jcb: the JCB contactless kernel, a passive state machine driven by the
// kernel process: state_started_jcb on activation, dispatch for every later
// signal while the state is not 0. It runs a transaction in EMV mode
// (GENERATE AC, with CDA when both sides offer it), mag-stripe mode (GET MAG
// STRIPE DATA) or legacy mode (GENERATE AC with a format 1 answer), the
// issuer update of a second presentment, and the recovery of a transaction
// torn during its GENERATE AC. No kernel id of the entry point starts it.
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
#include "kernel_jcb_export.h"

class KERNEL_JCB_EXPORT Jcb : public KernelBase {
public:
    typedef std::vector<std::uint8_t> Bytes;

    // Kernel state values held in the kernel process's state int.
    enum State : int {
        IDLE = 0,
        WAIT_GPO = 1,
        WAIT_READ_RECORD = 2,
        WAIT_GAC_EMV = 3,
        WAIT_MAG_STRIPE = 4,
        WAIT_GAC_LEGACY = 5,
        WAIT_SCRIPT71 = 6,
        WAIT_GAC2 = 7,
        WAIT_SCRIPT72 = 8,
        WAIT_ECHO = 9,
    };
    enum Mode : std::uint32_t { MODE_NONE = 0, MODE_EMV = 1, MODE_MAG_STRIPE = 2, MODE_LEGACY = 3 };

    // Index of the working byte strings of the kernel base, after the
    // card's keys (KeyList).
    enum WorkList : int {
        GAC_RESPONSE_DATA = 4,
        STATIC_DATA = 5,
        AFL_WORK = 6,
    };

    // Tag numbers of the configuration items the dictionary names no tag
    // for: the static terminal interchange profile (copied into 9F53), the
    // three items of random transaction selection and the removal timeout
    // of present and hold.
    static constexpr std::uint32_t kStaticTip = 0xDF8140;
    static constexpr std::uint32_t kRandomThreshold = 0xDF8141;
    static constexpr std::uint32_t kRandomTarget = 0xDF8142;
    static constexpr std::uint32_t kRandomMaxTarget = 0xDF8143;
    static constexpr std::uint32_t kRemovalTimeout = 0xDF8144;

    // Kept across transactions. The outcome of an online request that asks
    // for a second presentment (FF73 with 8D and 9F50 added), and the record
    // of a transaction torn during its GENERATE AC (FF8101 with 57 and, when
    // CDA was asked for, DF57). Both are kept encoded: the tag pool is
    // emptied between transactions, a pointer into it would not survive.
    static Bytes jcb_online_transaction_context;
    static Bytes jcb_recovery_context;

    Jcb() = default;
    ~Jcb() override;

    // ---- entry points of the kernel process ----
    void state_started_jcb(Tag* act);
    void dispatch(int state, Tag* signal) override;

    // ---- outcomes ----
    void jcb_end_application();
    void jcb_stop();
    void jcb_select_next();
    void jcb_try_another_interface();
    void jcb_end_application_with_restart_ce();
    void jcb_lrsp();
    void jcb_end_application_with_restart_odcvm();
    void jcb_declined();
    Tag* jcb_make_approved();
    Tag* jcb_make_online_request();
    Tag* jcb_make_online_request_two_presentments();
    Tag* jcb_make_online_request_present_and_hold();
    void jcb_make_data_record();

    // ---- initialisation and reading ----
    int parseAndStoreFci(Tag* fci);
    void jcb_transaction_initialization();
    void jcb_state_iap(Tag* signal);
    void jcb_state_rad(Tag* signal);
    void jcb_read_complete();
    int parseCardResponseTags(const std::uint8_t* data, int length, std::list<Tag*>& out);
    int parseCardResponseTagsctExt(const std::uint8_t* data, int length, std::list<Tag*>& out,
                                   std::list<Tag*>* all);
    // The same for callers holding writable buffers.
    int parseCardResponseTags(unsigned char* data, int length, std::list<Tag*>& out);
    int parseCardResponseTagsctExt(unsigned char* data, int length, std::list<Tag*>& out, std::list<Tag*>* all);
    // One template and nothing but 00 padding after it; the accepted objects
    // of its value go into `out`, nothing is stored.
    int parseCardResponseHelper(const std::uint8_t* data, int length, std::list<Tag*>& out);
    int parseCardResponseHelper(unsigned char* data, int length, std::list<Tag*>& out);
    // An R-APDU (SW1 SW2 last) through parseCardResponseHelper; on success
    // every accepted object is stored.
    int parseAndStoreCardResponse(const Bytes& response);

    // ---- risk management and action analysis ----
    void jcb_terminal_risk_management();
    void jcb_processing_restrictions();
    void jcb_terminal_action_analysis();

    // ---- completion ----
    void jcb_completion_emv_mode();
    void jcb_completion_magstripe_mode();
    void jcb_completion_legacy_mode();
    void jcb_state_completion_emv(Tag* signal);
    void jcb_state_completion_magstripe(Tag* signal);
    void jcb_state_completion_legacy(Tag* signal);
    // The answer to the first GENERATE AC (RA), from state 3 or kept by ECHO.
    void jcb_process_gac_response(Tag* ra);
    // A GENERATE AC answer (SW1 SW2 last).
    int parseAndStoreGacResponse(const Bytes& response);
    // The answer's body: one TLV (of expectedTemplate when not empty) whose
    // objects are stored; `out` gets the accepted ones. Whether the command
    // answered asked for CDA: never at the second GENERATE AC (state 7), else
    // as the first one did.
    int parseAndStoreGenacCardResponse(const std::uint8_t* data, int length, const std::string& expectedTemplate,
                                       std::list<Tag*>& out);
    int parseAndStoreGenacCardResponse(unsigned char* data, int length, std::string expectedTemplate,
                                       std::list<Tag*>& out);
    int jcb_cda();

    // ---- issuer update and recovery ----
    void jcb_iup();
    void jcb_process_script71();
    void jcb_process_script72();
    void jcb_state_script71(Tag* signal);
    void jcb_state_gac2(Tag* signal);
    void jcb_state_script72(Tag* signal);
    void jcb_completion_iup();
    void jcb_torn_transaction_recovery();
    void jcb_state_echo(Tag* signal);

    // ---- members ----
    Tag* fciTemplate = nullptr;
    // The answer to ECHO of the recovery in progress, null before one came.
    // The kernel owns it, outside the tag pool: the pool is emptied between
    // transactions and the kernel object is not reset.
    Tag* echoResponse = nullptr;
    std::list<Tag*> issuerScripts71;
    std::list<Tag*> issuerScripts72;
    std::list<Tag*> scriptCommands;
    std::uint32_t transactionMode = MODE_NONE;
    Bytes pdolData;
    std::uint8_t odaDataError = 0;
    std::uint8_t acReferenceControl = 0;
    Bytes cdolData;
    Bytes cdol2Data;

    // The local clock for 9A and 9F21 when the terminal gives none; unset:
    // the system clock. A seam for the kernel process stand-in.
    std::function<std::time_t()> localClock;

private:
    bool ended_ = false;
    bool recovering() const { return !jcb_recovery_context.empty(); }
    void setState(int state);
    // Sends OUT with these children and ends the transaction.
    void finish(std::initializer_list<Tag*> children);
    void finish(Tag* out);
    Tag* outOf(std::initializer_list<Tag*> children);
    // Sends a command and waits in `state`; a command the card data made too
    // long to build ends the transaction with `tooLong` instead.
    void sendCommand(int state, Tag* command, void (Jcb::*tooLong)() = &Jcb::cardDataFailed);
    // SELECT NEXT, or during recovery END APPLICATION with the recovery
    // context cleared.
    void cardDataFailed();
    void restartOutcome(std::uint8_t message, bool fieldOff);
    // A lost card restarts and a STOP ends the transaction; any other signal
    // but the card's answer is left alone. True for the answer.
    bool isAnswer(Tag* signal);
    void setCvmFrom9F50();
    void sendReadRecord();
    // The online request's record; `beforeRecord` is printed before the
    // data record is built (none when null).
    Tag* onlineRequest(const char* beforeRecord);
    // DECLINED with the recovery context cleared; during a recovery the
    // label says which check declined.
    void declineInRecovery(bool inRecovery, const char* label);
    bool cdaRequested() const;
    bool runScript(std::list<Tag*>& scripts, int state);
};
