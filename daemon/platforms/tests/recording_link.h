#pragma once
// A TCP link to the terminal simulator that records how long the exchanger
// waits for each command's answer: the time-out never crosses the wire.

#include <cstdint>
#include <vector>

#include <zu/utilkit/tcp_transport.h>

namespace zu {
namespace testing {

class RecordingLink : public transport::TransportBase {
public:
    explicit RecordingLink(int port) : tcp_(transport::ConnectInfo{"127.0.0.1", static_cast<std::uint16_t>(port)}, true) {}

    bool send(const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent) override {
        answerAwaited_ = true;
        return tcp_.send(data, length, sent);
    }
    bool receive(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received) override {
        return tcp_.receive(buffer, length, received);
    }
    // The first read after a command is its answer's.
    bool receiveWithTimeout(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received,
                            std::uint32_t timeoutMs) override {
        if (answerAwaited_) answerWaits_.push_back(timeoutMs);
        answerAwaited_ = false;
        return tcp_.receiveWithTimeout(buffer, length, received, timeoutMs);
    }
    bool reconnect() override { return tcp_.reconnect(); }
    bool setBlocking(bool blocking) override { return tcp_.setBlocking(blocking); }

    // Each command's answer time-out in milliseconds, in order, since the
    // last call.
    std::vector<std::uint32_t> answerWaits() {
        std::vector<std::uint32_t> out;
        out.swap(answerWaits_);
        return out;
    }

private:
    transport::TcpTransport tcp_;
    bool answerAwaited_ = false;
    std::vector<std::uint32_t> answerWaits_;
};

}  // namespace testing
}  // namespace zu
