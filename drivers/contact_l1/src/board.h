// The card-interface circuit of the built-in terminal: board revision,
// serial device per slot, and the supply, reset and select lines (sysfs GPIO,
// or an I2C register for the supply on the TA board).
#pragma once

#include <cstdint>
#include <string>

#include "board_settings.h"

namespace bkr_emvl1_ct {

enum hw_revs : int {
    hw_rev_kardo = 0,     // card slot and two multiplexed SAM slots
    hw_rev_ta = 1,        // two SAM slots, supply through an I2C register
    hw_rev_tb = 2,        // two SAM slots with their own lines
    hw_rev_unknown = 3,
};

// Revision named by the first word of the first line of the file.
hw_revs read_hw_revision(const std::string& file);
// sysfs number of a pin name: "PB31" -> 63, "gpio502" -> 502; -1 when malformed.
int gpio_pin_number(const std::string& name);

// Line operations on a sysfs GPIO folder; each failure throws
// std::runtime_error with the operation's text.
class gpio {
public:
    explicit gpio(std::string root) : root_(std::move(root)) {}
    void export_pin(const std::string& name) const;
    void unexport_pin(const std::string& name) const;
    void set_direction(const std::string& name, bool out) const;
    void set_value(const std::string& name, int value) const;
    int get_value(const std::string& name) const;

private:
    std::string root_;
};

class board {
public:
    explicit board(const board_settings& settings);

    hw_revs revision() const { return rev_; }
    // Empty when the revision has no device for the slot.
    std::string device_path(std::uint8_t slot) const;
    // Exports and initialises the slot's lines and selects the slot. With
    // keep_supply the shared SAM supply and reset lines are left as they are
    // (the other SAM of a multiplexed board is running on them).
    void prepare(std::uint8_t slot, bool keep_supply = false) const;
    // Routes the shared SAM lines and serial port to the slot (multiplexed boards).
    void select(std::uint8_t slot) const;
    // CMDVCC: 0 supply on, 1 supply off.
    void cmdvcc(std::uint8_t slot, int value) const;
    // RSTIN: 0 reset active, 1 released.
    void rstin(std::uint8_t slot, int value) const;
    bool probe(std::uint8_t slot) const;
    bool multiplexed() const { return rev_ == hw_rev_kardo || rev_ == hw_rev_unknown || rev_ == hw_rev_ta; }

private:
    void output(const char* name, int value) const;

    board_settings settings_;
    gpio gpio_;
    hw_revs rev_;
};

}  // namespace bkr_emvl1_ct
