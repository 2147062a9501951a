#pragma once
// The built-in terminal's card reader: contactless cards through the
// level-1 library, EMV payments through the payment stack. Made by
// constructReader; used through AbstractReader.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include <zu/reader/abstract_reader.h>
#include <zu/reader/payment_stack.h>

#include "card_reader_export.h"
#include "kernel_api/kernel_api.h"

namespace reader {

class ZU_READER_INTERFACE_EXPORT BELVOReader : public AbstractReader, public boost::enable_shared_from_this<BELVOReader> {
public:
    static const char* const MPS_PUBLIC_KEYS_FILE;
    static const char* const EMV_CONFIGURATION_FILE;
    CARD_READER_NO_EXPORT static const char* const LOG_LEVEL_FILE;
    // The pause between two probes of waitCard (the tests' seam; not exported).
    CARD_READER_NO_EXPORT static void (*pauseBetweenProbes)(std::uint32_t ms);
    // The steady clock waitCard's time-out is measured on, milliseconds (the
    // tests' seam; not exported).
    CARD_READER_NO_EXPORT static std::int64_t (*waitClockMs)();

    // Pays through the kernel stack.
    BELVOReader(std::uint32_t pauseMs, bool logSteps, zu::FileJournalPtr journal);
    // The same on another payment stack (the tests' seam; not exported).
    CARD_READER_NO_EXPORT BELVOReader(std::uint32_t pauseMs, bool logSteps, zu::FileJournalPtr journal,
                                      std::shared_ptr<PaymentStack> stack);
    ~BELVOReader() override;

    std::pair<std::int32_t, CardPtr> waitCard(std::uint32_t timeoutMs, FieldHolder fieldHolder,
                                              bool profiling) override;
    std::int32_t mifAuth(std::uint32_t block, zuMifareKeyTypes keyType, Key& key) override;
    std::pair<std::int32_t, Block> mifReadBlock(std::uint32_t block) override;
    std::int32_t mifWriteBlock(std::uint32_t block, Block& data) override;
    std::int32_t mifDebit(std::uint32_t block, std::uint32_t value) override;
    std::int32_t mifBackup(std::uint32_t sourceBlock, std::uint32_t destinationBlock) override;
    std::int32_t mpsInit(boost::string_view terminalId) override;
    std::tuple<std::int32_t, std::int32_t, std::vector<std::uint8_t>> makeMpsTransaction(
        const std::vector<std::uint8_t>& requestTlv) override;
    std::pair<std::int32_t, std::vector<std::uint8_t>> exchangeApdu(const std::vector<std::uint8_t>& command) override;
    bool exchangeApduSessionIntro() override;
    void exchangeApduSessionOutro() override;
    void deactivateField() override;

    bool ready = false;
    bool reprobe = false;
    KernelApi::_L2Events events{};  // the host callbacks mpsInit installs
    std::vector<std::uint8_t> uid;

private:
    CARD_READER_NO_EXPORT std::vector<std::uint8_t> payOnce(const std::vector<std::uint8_t>& requestTlv);

    std::shared_ptr<PaymentStack> stack_;
};

}  // namespace reader
