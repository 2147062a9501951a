#pragma once
// Process S: contactless selection. On a payment request it selects the
// PPSE, matches the directory entries against the configured combinations,
// maps each match to a kernel id, keeps the matches as an ordered candidate
// list and selects the first candidate's application; it reports the
// selected candidate (or why selection ended) to process M.
#include <cstdint>
#include <list>
#include <vector>

#include <kernel_core/process.h>

#include "kernel_entry_export.h"

// The registered application provider identifiers selection knows by name.
KERNEL_ENTRY_EXPORT extern const std::vector<std::uint8_t> amex_aid, disc_aid, jacb_aid, mcrd_aid, maes_aid,
    upay_aid, visa_aid, mir_aid, vis2_aid, vis3_aid, gmt_aid;
bool is_visa_aid(Tag* aid);

class ProcessS : public Process {
public:
    enum State { IDLE = 0, WAIT_PPSE = 1, WAIT_AID = 2, WAIT_AID_SECOND_TAP = 3 };

    ProcessS(int id, _PROCESS_MANAGER_INTERFACE* manager);
    ~ProcessS() override;
    void OnSignal(SignalPtr& signal) override;
    void Send(int slot, Tag* tag) override;
    void Start() override;
    void Reset() override;

    void state_started();
    void doFinalSelection(const std::list<Tag*>& entries);

    // Pre-processing (preprocessing.cpp): compares the request's amount with
    // each combination's limits and stores the result as a DF14 indicator
    // object (indicator byte and the adjusted terminal transaction
    // qualifiers) in the combination, where selection and the kernel read it.
    // 1 when at least one combination of the request's transaction type is allowed.
    static int preprocessing(Tag* request, Tag* combinations);
    // Each returns a new unpooled DF14.
    static Tag* combination_preprocessing(Tag* request, Tag* ttq, Tag* cfg);
    static Tag* combination_preprocessing_cup(Tag* request, Tag* ttq, Tag* cfg);
    static Tag* combination_preprocessing_gmt(Tag* request, Tag* cfg);
    static Tag* combination_preprocessing_mir(Tag* request, Tag* cfg);

    // Indicator bits of DF14 byte 0.
    static constexpr std::uint8_t kStatusCheck = 0x01;
    static constexpr std::uint8_t kNotAllowed = 0x02;
    static constexpr std::uint8_t kZeroAmount = 0x04;
    static constexpr std::uint8_t kCvmLimitExceeded = 0x08;
    static constexpr std::uint8_t kFloorLimitExceeded = 0x10;

    // Candidates in selection order (priority, then directory position,
    // then insertion order).
    std::vector<Tag*> candidates;
    Tag* current = nullptr;
    Tag* ops = nullptr;        // DF8129
    Tag* uiRequest = nullptr;  // DF8116
    Tag* errors = nullptr;     // DF8115
    std::uint8_t transactionType = 0;

private:
    void state_idle(Tag* args);
    void state_wppse(Tag* args);
    void state_waid(Tag* args);
    void insertCandidate(Tag* candidate);
    void removeSameAdf(Tag* candidate);
    void selectNextOrEnd();
    void selectCurrent();
    void setStatus(std::uint8_t status);
    void setStart(std::uint8_t start);
    void resetRecords();
    void endWithMessage1C(std::uint8_t level2Error);
    // The terminal category of the first combination, for the debug line.
    int firstCombinationCategory();
    // FF73 { DF8129, FF8106 { DF8115 } [, DF8116] } to M; state 0.
    void sendOutcome(bool withUi);
};
