#pragma once
// Value types carried by the daemon protocol, used alike by the client and
// the daemon.

#include <boost/thread/mutex.hpp>
#include <boost/variant.hpp>

#include <cstdint>
#include <string>

namespace zu {
namespace ui {

// Sent with GUI texts and dialogs: the LED lit and the screen colour.
enum LedState : std::uint32_t { none = 0, blue = 1, green = 2, red = 3, yellow = 4 };

}  // namespace ui

namespace tq {

struct HwInfo {
    std::string device_manufacturer;
    std::string device_model;
    std::string system_version;
    std::string serial_number;
    std::string platform;
    std::string home_dir;
    std::string reader_connection;
};

struct QrCodeScreenCoord {
    std::int32_t size = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct SoundOk {
    std::string category;
};
struct SoundError {
    std::string error_num;
};
struct SoundRepeatPay {};

// The index plus one is the sound's union number on the wire.
using SoundVariant = boost::variant<SoundOk, SoundError, SoundRepeatPay>;

struct GuiStateNoEvent {};
struct GuiStateCardInfoButtonPressedEvent {};
struct GuiStateSbpPayButtonPressedEvent {};
struct GuiStateFirstButtonPressedEvent {};
struct GuiStateSecondButtonPressedEvent {};

// The index plus one is the event's union number on the wire.
using GuiStateEventVariant =
    boost::variant<GuiStateNoEvent, GuiStateCardInfoButtonPressedEvent, GuiStateSbpPayButtonPressedEvent,
                   GuiStateFirstButtonPressedEvent, GuiStateSecondButtonPressedEvent>;

struct GuiStateHolder {
    boost::mutex mutex;
    GuiStateEventVariant event;

    GuiStateHolder() = default;
    explicit GuiStateHolder(GuiStateEventVariant e) : event(std::move(e)) {}
    // A copy gets a mutex of its own and only the event.
    GuiStateHolder(const GuiStateHolder& other) : event(other.event) {}
    GuiStateHolder& operator=(const GuiStateHolder& other) {
        if (this != &other) event = other.event;
        return *this;
    }
};

}  // namespace tq
}  // namespace zu

// One byte on the wire: 0x60 selects key A, any other value key B.
enum zuMifareKeyTypes : std::uint8_t { zuMifareKeyA = 0x60, zuMifareKeyB = 0x61 };
