#pragma once
// The framed request and answer link to the external vending terminal.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <zu/journal/file_journal.h>
#include <zu/utilkit/transport_base.h>

#include "card_reader_export.h"

namespace reader {

// One frame each way, both directions alike (multi-byte fields big-endian):
//   "TQ" | length (payload + 3) | message id | module | flag or result | payload | CRC-16/XMODEM
// The CRC covers every byte before it. A request carries flag 1; the answer
// carries the request's id and a result byte.
//
// Every user of the terminal (reader, screens, SAM, buzzer) shares one
// exchanger; its lock keeps one whole exchange on the link at a time.
class CARD_READER_EXPORT SundalExchanger : private boost::noncopyable {
public:
    enum class MsgModule : std::uint8_t {
        Miscellaneous = 1,
        ContactLevel1 = 2,
        ContactlessLevel1 = 3,
        ContactlessLevel2 = 4,
        Mifare = 5,
        Service = 7,
        Gui = 10,
        Touchscreen = 11,
    };

    // The constants fold into their users' code: none but the payload limit
    // is part of the library's exports.
    // Answer result bytes; any other value is handed to the caller as it is.
    CARD_READER_NO_EXPORT static constexpr int kResultSuccess = 2;
    CARD_READER_NO_EXPORT static constexpr int kResultFailure = 3;  // also every local failure
    CARD_READER_NO_EXPORT static constexpr int kResultBusy = 4;     // wait and read again
    CARD_READER_NO_EXPORT static constexpr int kResultNotification = 5;

    static constexpr std::size_t MAX_PAYLOAD_LENGTH = 4221;
    CARD_READER_NO_EXPORT static constexpr std::size_t kHeaderSize = 7;
    CARD_READER_NO_EXPORT static constexpr std::size_t kReceiveBufferSize = 4230;
    // The largest length field that fits the receive buffer.
    CARD_READER_NO_EXPORT static constexpr std::uint32_t kMaxLengthField = 4224;
    // Longest wait for the next frame after a stale id or a busy answer.
    CARD_READER_NO_EXPORT static constexpr std::uint32_t kRereadTimeoutMs = 10000;
    // Default bound of one whole exchange, re-reads included.
    CARD_READER_NO_EXPORT static constexpr std::uint32_t kDefaultExchangeLimitMs = 120000;

    SundalExchanger(boost::shared_ptr<transport::TransportBase> transport, zu::FileJournalPtr journal);
    ~SundalExchanger();

    // Frames and sends one serialised command and reads frames until its
    // final answer. Returns the answer's result byte, or 3 for every local
    // failure (each with its journal line). `answer` is emptied first and
    // receives the final answer's payload.
    int sendCommand(MsgModule module, const std::string& request, std::string& answer, std::uint32_t timeoutMs);

    // The same for a command message; one that cannot be serialised gives 3
    // without anything being sent. Inline: each user serialises with its own
    // copy of the message library, and the library exports sendCommand only.
    template <class Message>
    int sendMessage(MsgModule module, const Message& command, std::string& answer, std::uint32_t timeoutMs) {
        std::string request;
        if (!command.SerializeToString(&request)) {
            answer.clear();
            return kResultFailure;
        }
        return sendCommand(module, request, answer, timeoutMs);
    }

    // Reads the answer to the last frame sent: the step of sendCommand after
    // the send. Call it only under an exchange (the caller holds no lock of
    // its own here; sendCommand does).
    int receiveAndCheckAnswer(MsgModule module, const std::string& request, std::string& answer,
                              std::uint32_t timeoutMs);

    // CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
    static std::uint16_t calcXmodemCrc(const std::uint8_t* data, std::uint32_t length);

    // The request frame for a payload (flag 1).
    CARD_READER_NO_EXPORT static std::vector<std::uint8_t> encodeFrame(std::uint8_t messageId, MsgModule module, const std::string& payload);

    // A terminal that keeps answering "busy" or keeps sending notifications
    // or stale frames would otherwise hold the link for ever: past this
    // bound (or the caller's time-out, if longer) the exchange fails.
    CARD_READER_NO_EXPORT void setExchangeLimitMs(std::uint32_t limitMs);

    // The id of the last frame sent (0 before the first).
    CARD_READER_NO_EXPORT std::uint8_t lastMessageId() const;

private:
    CARD_READER_NO_EXPORT void discardWaiting(std::uint8_t* buffer);

    boost::shared_ptr<transport::TransportBase> transport_;
    zu::FileJournalPtr journal_;
    mutable boost::mutex mutex_;
    std::uint8_t messageId_ = 0;
    std::uint32_t exchangeLimitMs_ = kDefaultExchangeLimitMs;
};

}  // namespace reader
