/*
 * Sends protobuf requests to a terminal over a TransportBase in CRC-checked frames and waits for
 * the matching answer. A frame is 'T' 'Q', a two-byte big-endian length covering message id,
 * module, flag and payload, then those fields, then an XMODEM CRC of everything before it.
 * sendCommand holds the mutex for the whole exchange and numbers each request with the next
 * message id. receiveAndCheckAnswer then skips answers with other ids, busy replies and
 * notifications until a final answer arrives. A failed or partial send reconnects the transport,
 * as do most failed header reads.
 */
#include <zu/reader/sundal_exchanger.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

#include <boost/thread/lock_guard.hpp>

#include <google/protobuf/message_lite.h>
#include <sundal/common/failure.pb.h>

namespace reader {

namespace {

constexpr std::uint8_t kRequestFlag = 1;
constexpr std::uint32_t kDiscardTimeoutMs = 10;
constexpr std::uint32_t kQuietFailureCode = 10;

using Clock = std::chrono::steady_clock;

// Built once, on first use, for the life of the process.
const std::array<std::uint16_t, 256>& crcTable() {
    // Entry i of the table is the CRC of byte i alone, with polynomial 0x1021 applied from the top
    // bit.
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
            t[i] = crc;
        }
        return t;
    }();
    return table;
}

}  // namespace

SundalExchanger::SundalExchanger(boost::shared_ptr<transport::TransportBase> transport, zu::FileJournalPtr journal)
    : transport_(std::move(transport)), journal_(journal) {}

SundalExchanger::~SundalExchanger() = default;

std::uint16_t SundalExchanger::calcXmodemCrc(const std::uint8_t* data, std::uint32_t length) {
    const auto& table = crcTable();
    std::uint16_t crc = 0;
    for (std::uint32_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

std::vector<std::uint8_t> SundalExchanger::encodeFrame(std::uint8_t messageId, MsgModule module,
                                                       const std::string& payload) {
    // The length field counts the payload plus three: a 10-byte payload gives length 13. Seven
    // bytes precede the payload and two CRC bytes follow it.
    const std::size_t length = payload.size() + 3;
    std::vector<std::uint8_t> frame;
    frame.reserve(kHeaderSize + payload.size() + 2);
    frame.push_back('T');
    frame.push_back('Q');
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.push_back(messageId);
    frame.push_back(static_cast<std::uint8_t>(module));
    frame.push_back(kRequestFlag);
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The CRC covers the header bytes and the payload, and is appended high byte first.
    const std::uint16_t crc = calcXmodemCrc(frame.data(), static_cast<std::uint32_t>(frame.size()));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc));
    return frame;
}

void SundalExchanger::setExchangeLimitMs(std::uint32_t limitMs) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    exchangeLimitMs_ = limitMs;
}

std::uint8_t SundalExchanger::lastMessageId() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return messageId_;
}

int SundalExchanger::sendCommand(MsgModule module, const std::string& request, std::string& answer,
                                 std::uint32_t timeoutMs) {
    // The lock covers the whole send and receive, so messageId_ and exchangeLimitMs_ stay fixed
    // while an answer is matched.
    boost::lock_guard<boost::mutex> lock(mutex_);
    answer.clear();
    answer.reserve(kReceiveBufferSize);
    // An oversized request fails before the message id moves on.
    if (request.size() > MAX_PAYLOAD_LENGTH) {
        journal_.write("Protobuf payload overflow! protobufPayload.size() = %d (MAX_PAYLOAD_LENGTH = %d)",
                       static_cast<int>(request.size()), static_cast<int>(MAX_PAYLOAD_LENGTH));
        return kResultFailure;
    }
    ++messageId_;
    const std::vector<std::uint8_t> frame = encodeFrame(messageId_, module, request);
    // A transport may take part of the frame per call: send the rest until
    // all of it is out, within the caller's time.
    const auto sendEnd = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint32_t done = 0;
    std::uint32_t sent = 0;
    // The loop stops when the transport refuses or takes 0 bytes. The deadline is checked only
    // after a partial send, so a first send is never cut short by it.
    while (done < frame.size() &&
           transport_->send(frame.data() + done, static_cast<std::uint32_t>(frame.size() - done), sent) && sent > 0) {
        done += sent;
        if (done < frame.size() && Clock::now() >= sendEnd) break;
    }
    if (done != frame.size()) {
        // Part of a frame may be on the line: only a fresh connection puts
        // the two ends back in step.
        journal_.write("Failed to send data into socket!");
        transport_->reconnect();
        return kResultFailure;
    }
    // Exceptions from the receive path are logged and become kResultFailure.
    try {
        return receiveAndCheckAnswer(module, request, answer, timeoutMs);
    } catch (...) {
        journal_.write("Exception, failed receive data from socket!");
        return kResultFailure;
    }
}

// Drains whatever arrives within 10 ms into the buffer, so that stray bytes of this answer are not
// read as the next header.
void SundalExchanger::discardWaiting(std::uint8_t* buffer) {
    std::uint32_t received = 0;
    transport_->receiveWithTimeout(buffer, static_cast<std::uint32_t>(kReceiveBufferSize), received,
                                   kDiscardTimeoutMs);
}

int SundalExchanger::receiveAndCheckAnswer(MsgModule, const std::string&, std::string& answer,
                                           std::uint32_t timeoutMs) {
    std::array<std::uint8_t, kReceiveBufferSize> buffer;
    const auto start = Clock::now();
    // The first read waits timeoutMs. Reads after a skipped, busy or notification answer share a
    // total of the larger of the exchange limit and timeoutMs, counted from start. Example: with
    // timeoutMs 1000, a limit of 3000 and a busy reply at 2500 ms, the next read gets 500 ms; if
    // no header comes, the exchange is abandoned.
    const auto limit = std::chrono::milliseconds(std::max(exchangeLimitMs_, timeoutMs));
    std::uint32_t wait = timeoutMs;
    bool reread = false;
    for (;;) {
        // Re-reads share one bound; a read cut short by it ends the exchange
        // with its own line.
        bool cut = false;
        std::uint32_t readWait = wait;
        if (reread) {
            const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            cut = left.count() < static_cast<std::int64_t>(wait);
            readWait = static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(wait, left.count())));
        }
        reread = true;

        std::uint32_t received = 0;
        // A cut read with no time left is not attempted at all.
        const bool headerOk = cut && readWait == 0
                                  ? false
                                  : transport_->receiveWithTimeout(buffer.data(), kHeaderSize, received, readWait);
        if ((!headerOk || received < kHeaderSize) && cut) {
            journal_.write("No final answer within %u ms, exchange abandoned", static_cast<unsigned>(limit.count()));
            // A reconnect follows only when part of a header arrived, since those bytes would
            // otherwise be read as the start of the next frame.
            if (received != 0) transport_->reconnect();
            return kResultFailure;
        }
        if (!headerOk || received < kHeaderSize) {
            journal_.write("Failed to read header from transport level! result: %d rcvdLen: %d", headerOk ? 1 : 0,
                           static_cast<int>(received));
            transport_->reconnect();
            return kResultFailure;
        }
        // A bad start or a bad length is handled by draining the line, not by reconnecting.
        if (buffer[0] != 'T' || buffer[1] != 'Q') {
            journal_.write("Wrong start bytes in answer header!");
            discardWaiting(buffer.data());
            return kResultFailure;
        }
        // Checked before anything is read or skipped by it: a length below 3
        // has no room for its own header bytes, one above the limit does not
        // fit the buffer. Such a header is no header, as a bad start is not.
        const std::uint32_t length = (static_cast<std::uint32_t>(buffer[2]) << 8) | buffer[3];
        if (length < 3 || length > kMaxLengthField) {
            journal_.write("Wrong start bytes in answer header!");
            discardWaiting(buffer.data());
            return kResultFailure;
        }
        // An answer to another message id is skipped by reading its remaining length - 1 bytes
        // with a short wait; the loop then waits for the right answer with kRereadTimeoutMs.
        if (buffer[4] != messageId_) {
            journal_.write("Wrong MSGID! received: 0x%02X expected: 0x%02X Skip message.",
                           static_cast<unsigned>(buffer[4]), static_cast<unsigned>(messageId_));
            transport_->receiveWithTimeout(buffer.data() + kHeaderSize, length - 1, received, kDiscardTimeoutMs);
            wait = kRereadTimeoutMs;
            continue;
        }
        // The rest of a frame is length - 1 bytes: a payload of length - 3 and two CRC bytes. A
        // length of 13 reads 12 bytes, 10 of them payload.
        const bool bodyOk = transport_->receiveWithTimeout(buffer.data() + kHeaderSize, length - 1, received, wait);
        if (!bodyOk || received != length - 1) {
            journal_.write("Failed to read payload data from socket!");
            return kResultFailure;
        }
        const std::uint32_t payloadSize = length - 3;
        const std::uint8_t* crcBytes = buffer.data() + kHeaderSize + payloadSize;
        const std::uint16_t crc = static_cast<std::uint16_t>((crcBytes[0] << 8) | crcBytes[1]);
        if (calcXmodemCrc(buffer.data(), static_cast<std::uint32_t>(kHeaderSize + payloadSize)) != crc) {
            journal_.write("CRC check failed!");
            return kResultFailure;
        }
        // The answer's seventh byte, where the request's flag sits, holds the result.
        const int result = buffer[6];
        // A busy reply is read past with at least kRereadTimeoutMs for the next read; a
        // notification keeps the current wait. Neither adds anything to answer.
        if (result == kResultBusy) {
            wait = std::max(wait, kRereadTimeoutMs);
            continue;
        }
        if (result == kResultNotification) continue;

        // The payload of any other result is added to answer. For a failure, it is also parsed as
        // a FailureResponse and logged unless its code is 10, and answer keeps the payload.
        answer.append(reinterpret_cast<const char*>(buffer.data() + kHeaderSize), payloadSize);
        if (result != kResultFailure) return result;
        sundal::common::failure::FailureResponse failure;
        if (!failure.ParseFromString(answer)) {
            journal_.write("Failed to parse failure response");
        } else if (failure.code() != kQuietFailureCode) {
            // The terminal's text goes in as an argument, never as the format.
            journal_.write("failure response (%d): %s", static_cast<int>(failure.code()), failure.text().c_str());
        }
        return kResultFailure;
    }
}

}  // namespace reader
