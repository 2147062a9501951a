#pragma once
// The card reader of the external vending terminal: every operation is one
// or two protobuf commands over the shared framed link.

#include <cstdint>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <zu/journal/file_journal.h>
#include <zu/reader/abstract_reader.h>
#include <zu/utilkit/tcp_transport.h>

#include "card_reader_export.h"

namespace reader {

class SundalExchanger;

// The terminal's token type (1 to 11) as the card type byte the daemon
// reports (SAK-like); 00 for any other type.
std::uint8_t sundalTokenType2CardType(std::uint32_t tokenType);

// The terminal's transaction status as an EMV status of the reader
// interface; the text is not used.
CARD_READER_EXPORT std::int32_t sundalTransactionResult2EmvStatus(std::uint32_t status, const std::string& text);

class CARD_READER_EXPORT SundalLiteReader : public AbstractReader {
public:
    // Start-up timing and files. The defaults are the terminal's; tests
    // shorten the waits and point the directory elsewhere.
    struct StartupSettings {
        std::uint32_t rebootSettleMs = 3000;    // sleep after the reboot command
        std::uint32_t deviceWaitLimitMs = 10000;  // give-up after that, unless waiting for ever
        std::uint32_t devicePollPeriodMs = 200;   // a poll that fails faster waits out the rest
        std::string directory = "sundal";         // firmware images and config.zip
        // Bigger files are refused: the terminal takes 32-bit sizes, and an
        // image this size is already far beyond any real firmware.
        std::uint64_t maxFileSize = 64u * 1024u * 1024u;
    };

    CARD_READER_NO_EXPORT static constexpr std::size_t kBlockSize = 4096;

    // Both run the terminal's start-up (reboot, wait, device information,
    // firmware and configuration update) before they return.
    SundalLiteReader(bool waitForDeviceForever, boost::shared_ptr<SundalExchanger> exchanger, std::uint32_t pauseMs,
                     bool pollMode3, bool logSteps, zu::FileJournalPtr journal);
    SundalLiteReader(boost::shared_ptr<SundalExchanger> exchanger, std::uint32_t pauseMs, bool pollMode3,
                     bool logSteps, zu::FileJournalPtr journal);
    // With other start-up timing and files (the tests' seam; not exported).
    CARD_READER_NO_EXPORT SundalLiteReader(bool waitForDeviceForever, boost::shared_ptr<SundalExchanger> exchanger,
                                           std::uint32_t pauseMs, bool pollMode3, bool logSteps,
                                           zu::FileJournalPtr journal, StartupSettings settings);
    ~SundalLiteReader() override;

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

    // The terminal's firmware version (first) and serial number (second).
    bool getDeviceInfo(std::string& first, std::string& second);
    // Reboots the terminal and polls it until it answers.
    bool rebootAndWaitUp();
    // Uploads and applies the first firmware image of the directory, if any.
    void fwUpdate();
    bool prepareFwUpdate(std::ifstream& file);
    bool updadeFwBlocks(std::ifstream& file);
    bool fwApplyUpdate();
    // Uploads config.zip of the directory, if there is one, at every start.
    void uploadConfigs();

    const boost::shared_ptr<SundalExchanger>& exchanger() const { return exchanger_; }

private:
    void init();
    CARD_READER_NO_EXPORT std::pair<std::int32_t, CardPtr> pollToken(std::uint32_t timeoutMs, FieldHolder fieldHolder, bool recordSteps,
                                               bool firstFlag);
    CARD_READER_NO_EXPORT bool fieldOff(bool soft);
    // Opens a regular file of the directory no bigger than the limit; its
    // size through `size`.
    CARD_READER_NO_EXPORT bool openBounded(const std::string& path, std::ifstream& file, std::uint64_t& size);
    CARD_READER_NO_EXPORT bool sendBlocks(std::ifstream& file, bool firmware);

    bool waitForDeviceForever_;
    boost::shared_ptr<SundalExchanger> exchanger_;
    bool pollMode3_;
    StartupSettings settings_;
    std::uint64_t fileSize_ = 0;  // of the file being uploaded
};

// A reader on a TCP link to the terminal (address by reference, as the
// daemon keeps it); gives up waiting for the terminal after its reboot.
CARD_READER_EXPORT boost::shared_ptr<AbstractReader> constructSundalLiteReader(std::uint32_t pauseMs, bool pollMode3,
                                                                             bool logSteps,
                                                                             transport::ConnectInfo& address,
                                                                             zu::FileJournalPtr journal);
// The same on a serial line.
CARD_READER_EXPORT boost::shared_ptr<AbstractReader> constructSundalLiteSerialReader(std::uint32_t pauseMs,
                                                                                   bool pollMode3, bool logSteps,
                                                                                   const std::string& devicePath,
                                                                                   zu::FileJournalPtr journal);

}  // namespace reader
