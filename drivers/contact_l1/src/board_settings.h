// Where the driver finds the board: the GPIO folder, the board-revision file,
// the serial devices, the ISO 7816 port call and the shell runner. Each one
// has the device's default and can be moved by an environment variable, so
// the same code runs against a folder and pseudo-terminals on a PC.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace bkr_emvl1_ct {

// What the ISO 7816 mode switch hands to the serial driver.
struct iso7816_config {
    std::uint32_t flags = 0;
    std::uint32_t tg = 0;
    std::uint32_t sc_fi = 0;
    std::uint32_t sc_di = 0;
    std::uint32_t clk = 0;
};

struct board_settings {
    std::string gpio_root = "/sys/class/gpio";      // BKR_CONTACT_L1_GPIO_ROOT
    std::string hwrevision_file = "/etc/hwrevision";  // BKR_CONTACT_L1_HWREVISION
    std::string device_dir = "/dev";                  // BKR_CONTACT_L1_DEVICE_DIR
    std::string i2cset = "i2cset";                    // BKR_CONTACT_L1_I2CSET
    // Wait for the first ATR byte after the reset is released (the card must
    // start within 40,000 clock cycles; this is the driver's margin).
    int atr_first_byte_us = 11200;  // BKR_CONTACT_L1_ATR_WAIT_US
    // Switches a serial descriptor into ISO 7816 mode; answers 0 or -1.
    // BKR_CONTACT_L1_ISO7816=off replaces the ioctl by a call that answers -1.
    std::function<int(int, const iso7816_config&)> iso7816;
    // Runs a shell command (the I2C supply register of one board).
    std::function<int(const std::string&)> run_command;

    // The device defaults with the environment's overrides.
    static board_settings from_environment();
};

// The ioctl TIOCSISO7816.
int iso7816_ioctl(int fd, const iso7816_config& config);

}  // namespace bkr_emvl1_ct
