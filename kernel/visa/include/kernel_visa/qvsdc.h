// Qvsdc: the Visa contactless kernel (kernel id 3), a passive state machine
// driven by the kernel process: state_started_k3 on activation,
// k3issuer_update_processing on a second tap that carries the issuer's
// answer, dispatch for every later signal while the state is not 0, reset
// between transactions. Two paths after the records: qVSDC (restrictions,
// fast DDA, cardholder verification, online or offline completion) and
// mag-stripe data (MSD, always online).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "kernel_core/kernel_base.h"
#include "kernel_core/tag.h"
#include "kernel_visa_export.h"

class KERNEL_VISA_EXPORT Qvsdc : public KernelBase {
public:
    typedef std::vector<std::uint8_t> Bytes;

    // Kernel state values held in the kernel process's state int.
    enum State : int {
        IDLE = 0,
        WAIT_ACT = 2,
        WAIT_TIMEOUT = 3,  // has a handler, but no step enters it
        WAIT_GPO = 4,
        WAIT_RECORD = 5,
        READ_COMPLETE = 6,
        WAIT_EXTERNAL_AUTHENTICATE = 7,
        WAIT_SCRIPT_COMMAND = 8,
        WAIT_DET = 9,
    };

    // Index of the working byte strings of the kernel base, after the
    // card's keys (KeyList).
    enum WorkList : int {
        STATIC_DATA = 5,
        ACTIVE_AFL = 6,
    };

    // Bits of m_reader_indicators.
    static constexpr int kDeclineRequested = 0x01;
    static constexpr int kOnlineRequested = 0x02;
    // m_path values; each is the dictionary's path flag.
    static constexpr int kPathQvsdc = 0x10;
    static constexpr int kPathMsd = 0x20;
    // The static data to be authenticated never grow beyond this.
    static constexpr std::size_t kMaxStaticData = 2048;

    // ---- entry points of the kernel process ----
    void state_started_k3(Tag* act);
    int k3issuer_update_processing(Tag* act);
    void dispatch(int state, Tag* signal) override;
    void reset() override;
    Tag* createEmvDiscretionaryData() override;

    // ---- states ----
    void k3state_iap(Tag* signal);   // 2: the re-posted activation
    void k3state2(Tag* signal);      // 3
    void k3state3(Tag* signal);      // 4: GET PROCESSING OPTIONS answer
    void k3state4(Tag* signal);      // 5: READ RECORD answers
    void k3state6(Tag* signal);      // 7: EXTERNAL AUTHENTICATE answer
    void k3state7(Tag* signal);      // 8: issuer script command answers
    void k3state_dex(Tag* signal);   // 9: the terminal's DET

    // ---- card data ----
    // 1 when the FCI was stored, 0 when it is refused.
    int parseAndStoreFci(Tag* fci);
    // The data objects of a template value that this kernel accepts from the
    // card; 0 (nothing kept) when the value is malformed or repeats a data
    // object held already.
    int parseCardResponseTags(const std::uint8_t* data, std::uint32_t len, std::list<Tag*>& out);
    // The one template of an answer (without SW1 SW2) through the filter.
    int parseCardResponseHelper(const std::uint8_t* data, std::uint32_t len, std::list<Tag*>& out);
    // The same for callers holding a writable buffer.
    int parseCardResponseHelper(std::uint8_t* data, std::uint32_t len, std::list<Tag*>& out);
    // A response APDU with SW1 SW2 last: its template through the filter,
    // then what it accepted is stored. False, nothing stored, for fewer
    // than 2 bytes or a refused template.
    bool parseAndStoreCardResponse(const Bytes& response);

    // ---- records, data exchange, path ----
    int k3read_complete();
    void updateWithDetData(Tag* det);
    int k3read_complete2();
    Tag* CreateEMVDataRecordK3();

    // ---- restrictions and cardholder verification ----
    int k3processing_restrictions();
    int k3cardholder_verification();

    // ---- offline data authentication ----
    int retrieveKeys();
    int fDDA(Bytes& iccDynamicData);
    int k3offline_auth();

    // ---- mag-stripe data ----
    int k3msd_path();
    int AssembleTrack1Visa();
    int AssembleTrack2Visa();
    Tag* CreateMSDataRecordK3();
    Tag* CreateMSCVN17DataRecordK3();
    static std::uint8_t LRC(const Bytes& characters);
    // Digit n of BCD bytes: the high nibble of byte n/2 when n is even, the
    // low one when odd; 0 outside the bytes.
    static int GetNb(const Bytes& bytes, int n);

    // ---- issuer update ----
    int ProcessIssuerScripts();
    void k3end_iup();

    // ---- endings ----
    // Writes an L2 error (and the status words when sw12 >= 0) into DF8115,
    // then END APPLICATION.
    void k3end_with_error(std::uint8_t l2, int sw12 = -1);
    void k3end_application();
    void k3decline_application();
    void k3stop_application();
    void k3lrsp(Tag* signal);
    // 0 when the online request went out, 1 otherwise.
    int k3online_processing();
    void k3offline_completion();
    void k3select_next_application();
    // TRY ANOTHER INTERFACE with the given message; alternate interface
    // preference written when altIf >= 0; the outcome parameters dumped when
    // showOps is set.
    void k3try_another_interface(std::uint8_t message, int altIf, bool showOps = false);

    // ---- fields ----
    int m_reader_indicators = 0;
    std::uint8_t m_cryptogram_type = 0;
    int m_path = 0;
    // The kernel process's terminal category; 1 is a transit terminal.
    std::uint16_t* m_terminal_category = nullptr;
    std::uint8_t m_oda_failed = 0;
    std::list<Tag*> m_issuer_scripts;
    std::list<Tag*> m_script_commands;
    std::uint32_t m_script_number = 0;
    int m_command_number = 0;
    std::uint8_t m_transit_expired = 0xFF;
    std::uint8_t m_transit_exception = 0xFF;
    std::uint8_t m_transit_oda = 0xFF;

    // Seam for the kernel process stand-in: the local clock that fills 9A
    // and 9F21. Unset: the system clock.
    std::function<std::time_t()> localClock;

private:
    void setState(int state);
    bool transit() const;
    // Sends the outcome record after the state went to 0.
    void sendOutcome(Tag* out);
    Tag* discretionaryWithFlag();
    void fillBalance(Tag* ui, Tag* dd);
    // Stores the terminal data and the issuer scripts of the activation.
    void takeTerminalData(Tag* bf36);
    bool applyPreprocessingIndicator(Tag* df14, const char* applied = nullptr);
    bool sendGetProcessingOptions();
    void readNextRecord();
    bool panMatchesTrack2();
    void chooseCryptogramIndicators();
    bool runQvsdcPath();
    void scriptStopOrLevelOne(Tag* signal, bool& handled);
    // The END APPLICATION record of a STOP, without a line of its own.
    void endOnStop();
};
