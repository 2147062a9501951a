#pragma once
// A byte transport for the fuzz targets of the external terminal's link: it
// never blocks, takes every frame sent, and serves the next answer bytes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zu/utilkit/transport_base.h>

namespace zu {
namespace fuzzing {

class FuzzLink : public transport::TransportBase {
public:
    // With `frameAnswers`, every request is answered by one well-formed frame
    // (the request's id, a correct CRC) whose result byte and payload come
    // from the input: [result][length][payload of that length]. Otherwise
    // the input is the raw byte stream the terminal sends.
    FuzzLink(const std::uint8_t* data, std::size_t size, bool frameAnswers)
        : input_(data, data + size), frameAnswers_(frameAnswers) {
        if (!frameAnswers_) stream_ = input_;
    }

    bool send(const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent) override {
        sent = length;
        if (frameAnswers_ && length >= 7) answer(data[4], data[5]);
        return true;
    }
    bool receive(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received) override {
        return receiveWithTimeout(buffer, length, received, 0);
    }
    bool receiveWithTimeout(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received,
                            std::uint32_t) override {
        received = static_cast<std::uint32_t>(std::min<std::size_t>(length, stream_.size() - offset_));
        if (received != 0) std::memcpy(buffer, stream_.data() + offset_, received);
        offset_ += received;
        return received == length;
    }
    bool reconnect() override { return true; }
    bool setBlocking(bool) override { return true; }

private:
    static std::uint16_t crc16(const std::vector<std::uint8_t>& bytes) {
        std::uint16_t crc = 0;
        for (const std::uint8_t b : bytes) {
            crc ^= static_cast<std::uint16_t>(b << 8);
            for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        return crc;
    }

    // Once the input is used up every request gets an empty success, so a
    // run never waits out a retry loop.
    void answer(std::uint8_t id, std::uint8_t module) {
        const bool left = taken_ + 2 <= input_.size();
        const std::uint8_t result = left ? input_[taken_] : 2;
        const std::size_t length = left ? std::min<std::size_t>(input_[taken_ + 1], input_.size() - taken_ - 2) : 0;
        std::vector<std::uint8_t> frame = {'T', 'Q', static_cast<std::uint8_t>((length + 3) >> 8),
                                           static_cast<std::uint8_t>(length + 3), id, module, result};
        if (left) {
            frame.insert(frame.end(), input_.begin() + static_cast<std::ptrdiff_t>(taken_ + 2),
                         input_.begin() + static_cast<std::ptrdiff_t>(taken_ + 2 + length));
            taken_ += 2 + length;
        }
        const std::uint16_t crc = crc16(frame);
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        frame.push_back(static_cast<std::uint8_t>(crc));
        stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
        stream_.insert(stream_.end(), frame.begin(), frame.end());
    }

    std::vector<std::uint8_t> input_;
    bool frameAnswers_;
    std::vector<std::uint8_t> stream_;
    std::size_t offset_ = 0;
    std::size_t taken_ = 0;
};

}  // namespace fuzzing
}  // namespace zu
