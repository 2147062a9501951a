/*
 * Builds the settings from the device defaults, overridden by any environment variables that are
 * set. Switches a serial descriptor into ISO 7816 mode by passing a zeroed record that carries the
 * five iso7816_config fields.
 */
#include "board_settings.h"

#include <sys/ioctl.h>

#include <cstdlib>
#include <cstring>

#include <linux/serial.h>

namespace bkr_emvl1_ct {

namespace {

constexpr unsigned long kTiocsIso7816 = 0xC0285443UL;

// An unset or empty variable keeps the default.
void take(const char* name, std::string& into) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') into = v;
}

}  // namespace

int iso7816_ioctl(int fd, const iso7816_config& config) {
    static_assert(sizeof(serial_iso7816) == 0x28, "record size is part of the ioctl number");
    serial_iso7816 rec;
    // Zeroed first, so fields not in iso7816_config reach the driver as 0.
    std::memset(&rec, 0, sizeof rec);
    rec.flags = config.flags;
    rec.tg = config.tg;
    rec.sc_fi = config.sc_fi;
    rec.sc_di = config.sc_di;
    rec.clk = config.clk;
    return ::ioctl(fd, kTiocsIso7816, &rec) < 0 ? -1 : 0;
}

board_settings board_settings::from_environment() {
    board_settings s;
    take("BKR_CONTACT_L1_GPIO_ROOT", s.gpio_root);
    take("BKR_CONTACT_L1_HWREVISION", s.hwrevision_file);
    take("BKR_CONTACT_L1_DEVICE_DIR", s.device_dir);
    take("BKR_CONTACT_L1_I2CSET", s.i2cset);
    const char* wait = std::getenv("BKR_CONTACT_L1_ATR_WAIT_US");
    // A value parsing to 0 or less, such as abc or -5, keeps the default wait.
    if (wait != nullptr && std::atoi(wait) > 0) s.atr_first_byte_us = std::atoi(wait);
    const char* iso = std::getenv("BKR_CONTACT_L1_ISO7816");
    // Only the exact word off disables the mode switch; any other value keeps the ioctl.
    if (iso != nullptr && std::strcmp(iso, "off") == 0)
        s.iso7816 = [](int, const iso7816_config&) { return -1; };
    else
        s.iso7816 = iso7816_ioctl;
    s.run_command = [](const std::string& command) { return std::system(command.c_str()); };
    return s;
}

}  // namespace bkr_emvl1_ct
