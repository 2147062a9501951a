// Arbitrary card bytes fed to the T=1 block reader and engine: the first
// byte picks the options, the rest is everything the card "sends"; when it
// runs out the card falls silent.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <cstring>

#include "t1_engine.h"

using namespace bkr_emvl1_ct;

namespace {

class fuzz_port final : public t1_port {
public:
    fuzz_port(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    t1_io send(const std::uint8_t*, std::size_t length) override {
        return length <= kT1BlockMax ? t1_io::ok : t1_io::failed;
    }
    t1_io receive(std::uint8_t* into, std::size_t length, bool, int) override {
        if (size_ - pos_ < length) {
            pos_ = size_;
            return t1_io::timeout;
        }
        std::memcpy(into, data_ + pos_, length);
        pos_ += length;
        return t1_io::ok;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t options = data[0];
    const bool crc = options & 1;
    const bool card_slot = options & 2;
    const bool negotiate = options & 4;
    const int ifsc = (options & 8) ? 16 : 254;
    fuzz_port port(data + 1, size - 1);
    t1_engine engine;
    if (negotiate)
        engine.negotiate_ifsd(port, 0, 254, crc, ifsc);
    else
        engine.reset(crc, ifsc);
    std::uint8_t command[300];
    for (std::size_t i = 0; i < sizeof command; ++i) command[i] = static_cast<std::uint8_t>(i);
    std::uint8_t response[kT1ResponseMax];
    for (std::size_t length : {std::size_t{5}, sizeof command})
        engine.transceive(port, 0, command, length, response, card_slot);
    return 0;
}
