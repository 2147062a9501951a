#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

#include <zu/journal/file_journal.h>
#include <zu/tq/protocol_types.h>

#include "card_reader_export.h"

namespace zu {
namespace reader {
class Card;
class FieldDestroyer;
}  // namespace zu::reader
}  // namespace zu

// The interface is compiled into more than one library and program and must
// stay visible from each of them (virtual calls and checks of the dynamic type).
#define ZU_READER_INTERFACE_EXPORT __attribute__((visibility("default")))

namespace reader {

// The card hardware behind one interface. The daemon holds exactly one reader
// for the life of the process and calls it from one thread at a time.
class ZU_READER_INTERFACE_EXPORT AbstractReader : private boost::noncopyable {
public:
    struct Step {
        std::string text;
        std::int64_t time = 0;  // steady clock, milliseconds
    };

    // Result of the probe for the special card application.
    struct QdlInfo {
        bool failed = false;
        bool present = false;
        std::uint8_t first = 0;
        std::uint8_t second = 0;
        std::vector<std::uint8_t> data;
    };

    // Brackets an operation in the step log: a start entry now, a stop entry
    // when it goes out of scope.
    class LoggerMessageHelper {
    public:
        LoggerMessageHelper(std::string startText, std::string stopText,
                            boost::circular_buffer<Step>& stepLog);
        ~LoggerMessageHelper();
        LoggerMessageHelper(const LoggerMessageHelper&) = delete;
        LoggerMessageHelper& operator=(const LoggerMessageHelper&) = delete;

    private:
        std::string stopText_;
        boost::circular_buffer<Step>& stepLog_;
    };

    using Key = std::array<std::uint8_t, 6>;
    using Block = std::array<std::uint8_t, 16>;
    using CardPtr = boost::shared_ptr<zu::reader::Card>;
    using FieldHolder = boost::optional<boost::shared_ptr<zu::reader::FieldDestroyer>&>;

    CARD_READER_NO_EXPORT static constexpr std::size_t kStepLogCapacity = 300;

    AbstractReader();
    virtual ~AbstractReader();

    virtual std::pair<std::int32_t, CardPtr> waitCard(std::uint32_t timeoutMs, FieldHolder fieldHolder,
                                                      bool profiling) = 0;
    virtual std::int32_t mifAuth(std::uint32_t block, zuMifareKeyTypes keyType, Key& key) = 0;
    virtual std::pair<std::int32_t, Block> mifReadBlock(std::uint32_t block) = 0;
    virtual std::int32_t mifWriteBlock(std::uint32_t block, Block& data) = 0;
    virtual std::int32_t mifDebit(std::uint32_t block, std::uint32_t value) = 0;
    virtual std::int32_t mifBackup(std::uint32_t sourceBlock, std::uint32_t destinationBlock) = 0;
    virtual std::int32_t mpsInit(boost::string_view terminalId) = 0;
    virtual std::tuple<std::int32_t, std::int32_t, std::vector<std::uint8_t>> makeMpsTransaction(
        const std::vector<std::uint8_t>& requestTlv) = 0;
    virtual std::pair<std::int32_t, std::vector<std::uint8_t>> exchangeApdu(
        const std::vector<std::uint8_t>& command) = 0;
    virtual bool exchangeApduSessionIntro() = 0;
    virtual void exchangeApduSessionOutro() = 0;
    virtual void deactivateField();

    // The longest pause before a card operation: no card operation waits
    // that long for its card, and the daemon serves one request at a time,
    // so a longer pause would only hold every other client.
    CARD_READER_NO_EXPORT static constexpr std::uint32_t kMaxPauseMs = 1000;
    // pauseMs, at most kMaxPauseMs.
    CARD_READER_NO_EXPORT std::uint32_t boundedPauseMs() const;
    // Sleeps boundedPauseMs() before a card operation; 0 returns at once.
    void pause() const;

    // SELECT of the special application F7 52 46 54 41 03 through the
    // virtual exchange operations of this object.
    QdlInfo getQdlInfo();

    CARD_READER_NO_EXPORT static std::int64_t steadyNowMs();

    bool logSteps = false;
    zu::FileJournalPtr journal;
    std::uint32_t pauseMs = 0;
    // Written from const pause() too: the log is bookkeeping, not state.
    mutable boost::circular_buffer<Step> stepLog;
};

}  // namespace reader
