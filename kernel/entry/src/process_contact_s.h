#pragma once
// Process S of a contact payment: contact application selection. It reads
// the card's payment system directory (1PAY.SYS.DDF01), else tries the
// configured AIDs one by one (with SELECT NEXT where partial matching is
// allowed), orders the candidates, lets the cardholder choose when needed
// and sends the final SELECT; process M gets the selected application or
// the end of the application.
#include <cstdint>
#include <list>
#include <vector>

#include <kernel_core/process.h>

namespace entry {
namespace contact {

typedef std::vector<std::uint8_t> Bytes;

// What a SELECT answer (its data, no status word) gives selection.
struct Fci {
    Bytes dfName;                      // 84
    Bytes label, preferredName;        // 50, 9F12
    Bytes codeTable, priority;         // 9F11, 87 (one byte each when present)
    std::uint8_t directorySfi = 0;     // 88 of a directory's FCI
};

// The FCI of the payment system environment: 6F with 84 (5 to 16 bytes)
// and A5 holding 88 of one byte from 1 to 10.
bool parsePse(const Bytes& data, Fci& out);
// An application's FCI: 6F with 84 (5 to 16 bytes) and A5 read to its end;
// refused for an 87 that is not one byte or a second 9F38.
bool parseAdf(const Bytes& data, Fci& out);
// The entries (61 holding 4F and 50) of a directory record (70); none for a
// record that does not read.
struct DirectoryEntry {
    Bytes adf, label, preferredName, priority;
};
std::vector<DirectoryEntry> parsePseRecord(const Bytes& record);

}  // namespace contact
}  // namespace entry

class ProcessContactS : public Process {
public:
    enum State { IDLE = 0, WAIT_PSE = 1, WAIT_PSE_RECORD = 2, WAIT_AID = 3, WAIT_SELECT_NEXT = 4, WAIT_FINAL = 5 };

    ProcessContactS(int id, _PROCESS_MANAGER_INTERFACE* manager);
    ~ProcessContactS() override;
    void OnSignal(SignalPtr& signal) override;
    void Start() override;
    void Reset() override;

    void state_started();

    // Candidates in selection order.
    std::vector<Tag*> candidates;

private:
    void state_idle(Tag* args);
    void state_wpse(Tag* args);
    void state_wpse_rec(Tag* args);
    void state_waid(Tag* args);
    void state_wfs(Tag* args);
    void tryAdf();
    void nextAid();
    // The common step on an answer for the first AID of the list: true when
    // it sent SELECT NEXT.
    bool waidCommon(Tag* answer);
    void finalSelection();
    void filterMirCandidates();
    void endApplication();
    void insertCandidate(Tag* candidate);
    typedef entry::contact::Bytes Bytes;
    Tag* makeCandidate(Tag* record, const Bytes& adf, std::uint32_t position, const Bytes& label,
                       const Bytes& preferredName, const Bytes& codeTable, const Bytes& priority);
    void setStatus(std::uint8_t status);

    Tag* ops_ = nullptr;        // DF8129
    Tag* uiRequest_ = nullptr;  // DF8116
    Tag* errors_ = nullptr;     // DF8115
    std::uint8_t endFlag_ = 1;  // D2 of an ended application: 0 when the card is blocked or STOP came
    std::uint8_t sfi_ = 0;
    std::uint8_t recordCounter_ = 1;
    std::list<Tag*> aids_;      // configuration records still to try
    std::size_t chosen_ = 0;    // 1-based position in the candidates
};

// The library's contact selection process (slot 3).
extern ProcessContactS procsct;
