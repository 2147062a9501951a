#pragma once
// The external terminal's SAM slots, reached through its contact level 1.

#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <zu/journal/file_journal.h>
#include <zu/tq/abstract_sam.h>

namespace reader {
class SundalExchanger;
}

namespace zu {
namespace tq {

// SAM numbers 0 to 4 are the terminal's card slots 0, 2, 3, 4 and 5.
// Results of samOpen and samWriteRead: 0 success, 1 no such SAM (nothing
// sent), 3 a command or answer that failed, 5 (open only) the slot did not
// power up.
class SundalSAM : public AbstractSAM {
public:
    static constexpr int kOk = 0;
    static constexpr int kNoSlot = 1;
    static constexpr int kFailed = 3;
    static constexpr int kPowerOnFailed = 5;

    SundalSAM(boost::shared_ptr<::reader::SundalExchanger> exchanger, zu::FileJournalPtr journal);
    ~SundalSAM() override;

    int samOpen(int slot) override;
    void samClose(int slot) override;
    // The answer is written only on success: data, then SW1 SW2.
    int samWriteRead(int slot, const std::vector<std::uint8_t>& command, std::vector<std::uint8_t>& answer) override;
    int samGetCardSlotCount() override;

    // The terminal's card slot of a SAM number, -1 for none.
    static int toCardSlot(int sam);

private:
    zu::FileJournalPtr journal_;
    boost::shared_ptr<::reader::SundalExchanger> exchanger_;
};

}  // namespace tq
}  // namespace zu
