#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include <zu/reader/abstract_reader.h>

namespace zu {
namespace tq {
// The test rig's card, in the daemon's working directory.
extern const char* const kTestDumpFileName;  // "testdump.json"
}  // namespace tq
}  // namespace zu

namespace reader {

// The card reader of the automatic test mode: a card is present while
// "testdump.json" exists in the working directory; its MIFARE sectors and
// the EMV answer come from that file.
class AutotestsReader : public AbstractReader {
public:
    using Sector = std::array<std::uint8_t, 64>;

    using Pause = std::function<void(std::chrono::milliseconds)>;

    explicit AutotestsReader(std::string fileName = zu::tq::kTestDumpFileName);
    // With another pause between two looks for the file (the tests' seam).
    AutotestsReader(std::string fileName, Pause pause);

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
    std::pair<std::int32_t, std::vector<std::uint8_t>> exchangeApdu(
        const std::vector<std::uint8_t>& command) override;
    bool exchangeApduSessionIntro() override { return true; }
    void exchangeApduSessionOutro() override {}

    const std::map<std::uint8_t, Sector>& sectors() const { return sectors_; }

private:
    Sector* sectorOf(std::uint32_t block);
    std::pair<std::int32_t, CardPtr> loadCard();

    std::string fileName_;
    Pause pause_;
    boost::optional<boost::property_tree::ptree> testData_;
    std::map<std::uint8_t, Sector> sectors_;
};

}  // namespace reader
