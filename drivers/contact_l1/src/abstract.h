// Backend interface of the driver, one operation per plain function, slot first.
#pragma once

#include <cstdint>

namespace bkr_emvl1_ct {
namespace sys {
namespace hardware {

class abstract {
public:
    virtual int open_scr(std::uint8_t slot) = 0;
    virtual int close_scr(std::uint8_t slot) = 0;
    virtual int start_scr(std::uint8_t slot) = 0;
    virtual int stop_scr(std::uint8_t slot) = 0;
    virtual bool probe_scr(std::uint8_t slot) = 0;
    virtual int apdu(std::uint8_t slot, const std::uint8_t* command, int length, std::uint8_t* response,
                     int* response_length) = 0;
    virtual int get_atr(std::uint8_t slot, std::uint8_t* buffer, int* length) = 0;

    int secure_apdu(std::uint8_t slot, const std::uint8_t* command, int length, std::uint8_t* response,
                    int* response_length) {
        return apdu(slot, command, length, response, response_length);
    }

protected:
    ~abstract() = default;
};

// The one backend of the process, made on first use.
abstract& device();

}  // namespace hardware
}  // namespace sys
}  // namespace bkr_emvl1_ct
