// Mir: the Mir contactless kernel (kernel id 253), a passive state machine
// driven by the kernel process: state_started_mir on activation, dispatch
// for every later signal while the state is not 0, reset between
// transactions. A card speaks protocol 1 (GET PROCESSING OPTIONS, records,
// GENERATE AC) or protocol 2 (PERFORM TRANSACTION, COMPLETE TRANSACTION,
// records), chosen by its DF70; offline approvals are checked with CDA.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <vector>

#include "kernel_core/kernel_base.h"
#include "kernel_core/tag.h"
#include "kernel_mir_export.h"

class KERNEL_MIR_EXPORT Mir : public KernelBase {
public:
    typedef std::vector<std::uint8_t> Bytes;

    // Kernel state values held in the kernel process's state int.
    enum State : int {
        IDLE = 0,
        S1_WAIT_ACT = 1,
        S1A_WAIT_DET = 2,
        S5_WAIT_GPO = 3,
        S6_WAIT_READ_RECORD = 4,
        S10_WAIT_GAC = 5,
        B3_WAIT_PERFORM = 6,
        WAID_PERFORM = 7,
        WAIT_PERFORM_AGAIN = 8,
        WAIT_COMPLETE_EMPTY = 9,
        WAID_COMPLETE = 10,
        WAIT_COMPLETE_AGAIN = 11,
        RR_WAIT_READ_RECORD = 12,
        WAID_READ_RECORD = 13,
        DEX2_WAIT_DET = 14,
    };

    // Index of the working byte strings of the kernel base, after the
    // card's keys (KeyList).
    enum WorkList : int {
        CDA_RESPONSE_DATA = 4,
        STATIC_DATA = 5,
        ACTIVE_AFL = 6,
    };

    // The static data to be authenticated never grow beyond this.
    static constexpr std::size_t kMaxStaticData = 2048;

    // ---- entry points of the kernel process ----
    void state_started_mir(Tag* act);
    void dispatch(int state, Tag* signal) override;
    void reset() override;
    virtual Tag* parseAndStoreFci(Tag* fci);
    virtual void updateWithDetData(Tag* det);

    // ---- states ----
    void state_s1_mir(Tag* signal);           // 1
    void state_s1a_mir(Tag* signal);          // 2
    void state_s5_mir(Tag* signal);           // 3
    void state_s6_mir(Tag* signal);           // 4
    void state_s10_mir(Tag* signal);          // 5
    void state_b3_mir(Tag* signal);           // 6
    void state_waid_mir(Tag* signal);         // 7
    void state_waitct_mir(Tag* signal);       // 8
    void state_waitctempty_mir(Tag* signal);  // 9
    void state_waidct_mir(Tag* signal);       // 10
    void state_waitct2_mir(Tag* signal);      // 11
    void state_rr_mir(Tag* signal);           // 12
    void state_waidrr_mir(Tag* signal);       // 13
    void state_dex2(Tag* signal);             // 14

    // ---- initiation and protocol choice ----
    void init_trm();
    void mir_protocol_one();
    void mir_protocol_two();
    // 1 when the PAN agrees with the track 2 data, or either is absent.
    int compare_pan(Tag* pan, Tag* track2);
    void mir_CheckPan();

    // ---- protocol 1 records, card responses, second data exchange ----
    void mir_read_complete();
    void mir_read_complete2();
    // `length` excludes SW1 SW2; 1 on success.
    int mir_parse_card_response_tags(const std::uint8_t* data, int length, bool keepCdaData, std::list<Tag*>& accepted);
    int mir_parse_card_response_tags_ext(const std::uint8_t* value, int length, std::list<Tag*>& accepted,
                                         std::list<Tag*>* allRead);
    // The same for a caller whose buffer is not const: the exported forms
    // other builds link against.
    int mir_parse_card_response_tags(unsigned char* data, int length, bool keepCdaData, std::list<Tag*>& accepted);
    int mir_parse_card_response_tags_ext(unsigned char* value, int length, std::list<Tag*>& accepted,
                                         std::list<Tag*>* allRead);
    int mir_ParseAndStoreCardResponse(const Bytes& rapdu);
    int mir_ParseAndStorePtResponse(const Bytes& rapdu);
    int mir_ParseAndStoreGacResponse(const Bytes& rapdu);

    // ---- protocol 1 risk management, cardholder verification, restrictions ----
    void mir_terminal_risk_management();
    void mir_cvm();
    void mir_cvm_required();
    void mir_cvm_not_required();
    void mir_processing_restrictions();
    int IsCvmCodeSupportedMir(std::uint8_t code);
    int IsCvmConditionSatisfiedMir(std::uint8_t condition, unsigned x, unsigned y, std::uint8_t code);

    // ---- protocol 1 action analysis and GENERATE AC ----
    void mir_kernel_action_analysis();
    void mir_genac();

    // ---- protocol 2 ----
    void mir2_begin_read_record();
    void mir2_read_complete();
    void mir2_processing_restrictions();
    void mir2_cardholder_verification();
    void mir2_kernel_action_analysis();

    // ---- transaction recovery ----
    void mir_perform_transaction_recovery();
    void mir_complete_transaction_recovery();
    void read_record_recovery();

    // ---- offline data authentication ----
    // Non-zero when both public keys were recovered.
    int RetrieveKeysMir();
    int mir_cda();
    int mir2_cda();

    // ---- outcomes ----
    void mir_approve();
    void mir_decline();
    void mir_online_request();
    void mir_end_application(std::uint8_t code);
    void mir_end_application();
    void mir_stop_application();
    void mir_lrsp(std::uint8_t l1rsp);
    void mir_two_presentations();
    void mir_try_another_interface();
    void mir_select_next_application();
    void CreateEMVDataRecordMir();

    // ---- fields ----
    Bytes m_pdol_related_data;
    std::uint8_t m_ac_type = 0;
    Bytes m_cdol1_related_data;
    std::uint8_t m_oda_in_record = 0;
    int m_protocol = 0;
    Bytes m_tags_to_read;

    // Seam for the kernel process stand-in: the local clock (9A and 9F21
    // when the terminal gives none). Unset: the system clock.
    std::function<std::time_t()> localClock;

private:
    // Debug labels of a state waiting for the card: on STOP, on a level-1
    // error, on an answer (each may be null).
    struct WaitLabels {
        const char* stop;
        const char* lost;
        const char* answer;
    };
    // What every state waiting for the card does first: STOP ends the
    // transaction, a level-1 error goes to `lost`, an answer whose status is
    // not 9000 to `refused` (when given). True when an answer is left for
    // the state; other signals are ignored.
    bool cardAnswered(Tag* signal, const WaitLabels& labels, const std::function<void(std::uint8_t)>& lost,
                      const std::function<void()>& refused);
    // An AAC: a refund goes on (approved by an offline-only terminal, else
    // online); any other transaction is declined.
    void aacDecision(const char* label);
    void repeatedAnswer(Tag* signal);
    void setState(int state);
    void sendCommand(Tag* command, int nextState);
    // The outcome frame: DF8129 status nibble, the UI bit, DF8116.
    void setStatus(std::uint8_t status, bool uiRequest);
    void setUi(std::uint8_t message, std::uint8_t status);
    // DF8129 byte 4: the kernel's cardholder verification decision.
    std::uint8_t cvmCode() const;
    void sendOut(std::initializer_list<Tag*> objects);
    void sendOutWithRecord();
    // The stop outcome, whose line each caller writes.
    void stopOutcome();
    void dataExchange(const std::list<std::string>& names, bool first);
    // How an AFL walk step judges the entries ahead: at the start of reading
    // an entry that names no records ends it before its static-data count
    // is looked at (protocol 2 looks for record 0 on the first entry only,
    // before the step); after a finished entry the count comes first.
    enum class AflScan { StartProtocolOne, StartProtocolTwo, AfterEntry };
    // An AFL walk step: the first usable entry of the active AFL, dropping
    // entries too short for their static-data count; 0 when none is left,
    // -1 for an invalid one.
    int firstUsableAflEntry(AflScan scan);
    // READ RECORD of the first usable entry, or the read completion when
    // none is left; an invalid entry ends the transaction.
    void readFirstRecord(bool protocolTwo);
    void readRecordAnswer(Tag* signal, bool protocolTwo);
    void sendCurrentReadRecord(int nextState);
    void cryptogramTypeDecision();
    void offlineCdaDecision(bool afterArqc);
    bool checkCombinedSignature(const Bytes& transactionData, bool protocolTwo);
    // SELECT of the combination's application after the card came back.
    void selectAgain(int nextState);
    bool buildDolData(Tag* dol, Bytes& out, bool inTemplate83 = false);
    // Risk management found the card's certificate revoked.
    bool revokedByRiskManagement_ = false;
};
