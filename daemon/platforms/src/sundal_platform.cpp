/*
 * Builds the sundal platform's devices around one link to the terminal. The constructor picks a
 * TCP or serial transport and wraps it in one SundalExchanger, which it hands to the reader, GUI,
 * sound player and SAM. Autotests mode and virtual SAM mode each skip part of that wiring. hwInfo
 * fills fixed identity texts and asks the reader for the version and serial number. setDateTime
 * stops a time service before it sets the clock.
 */
#include "sundal_platform.h"

#include <cstdlib>
#include <iostream>

#include <boost/make_shared.hpp>

#include <zu/reader/sundal_exchanger.h>
#include <zu/reader/sundal_lite_reader.h>
#include <zu/tq/system_commands.h>
#include <zu/utilkit/serial_transport.h>
#include <zu/utilkit/system.h>
#include <zu/utilkit/tcp_transport.h>

#include "sundal_gui.h"
#include "sundal_sam.h"
#include "sundal_sound_player.h"

namespace zu {
namespace tq {

namespace {

// Pause handed to SundalLiteReader as its third argument.
constexpr std::uint32_t kReaderPauseMs = 5;

}  // namespace

SundalPlatform::SundalPlatform(zu::FileJournalPtr journal, const std::string& serialDevice,
                               const std::string& ipAddress, std::uint16_t tcpPort)
    : AbstractPlatform(journal) {
    // autotestsMode_ and virtualSamMode_ come from AbstractPlatform and are read after its
    // constructor has run; with both set, connection_ stays empty and no device slot is filled
    // here.
    if (autotestsMode_ && virtualSamMode_) return;

    boost::shared_ptr<transport::TransportBase> link;
    // A non-empty ipAddress wins even when serialDevice is also given.
    if (!ipAddress.empty()) {
        link = boost::make_shared<transport::TcpTransport>(transport::ConnectInfo{ipAddress, tcpPort}, true);
        connection_ = ipAddress;
    } else if (serialDevice.empty()) {
        // std::exit ends the process without unwinding, and -1 shows as status 255 on POSIX
        // systems.
        std::cout << "sundal_serial or sundal_ip_addr not specified!" << std::endl;
        std::exit(-1);
    } else {
        link = boost::make_shared<transport::SerialTransport>(serialDevice);
        connection_ = serialDevice;
    }
    // The link keeps no journal of its own here.
    auto exchanger = boost::make_shared<::reader::SundalExchanger>(link, zu::FileJournalPtr());

    // In autotests mode without the virtual SAM, only the SAM below gets the link; reader, GUI and
    // sound player stay as they are.
    if (!autotestsMode_) {
        reader_ = boost::make_shared<::reader::SundalLiteReader>(true, exchanger, kReaderPauseMs, true, false, journal_);
        // Silence mode has already put its silent player in the slot.
        gui_ = boost::make_shared<SundalGUI>(exchanger, soundPlayer_ != nullptr, journal_);
        if (!soundPlayer_) soundPlayer_ = boost::make_shared<SundalSoundPlayer>(exchanger);
    }
    // Like the exchanger, the SAM gets an empty journal rather than the platform's.
    if (!virtualSamMode_) sam_ = boost::make_shared<SundalSAM>(exchanger, zu::FileJournalPtr());
}

SundalPlatform::~SundalPlatform() = default;

std::pair<bool, HwInfo> SundalPlatform::hwInfo() {
    // Autotests mode reports the default texts as a success without touching the link.
    if (autotestsMode_) return {true, defaultHwInfoTexts()};
    HwInfo info;
    info.device_manufacturer = "kesta";
    info.device_model = "sundal";
    info.platform = "sundal";
    info.home_dir = "/home/root/ovk";
    info.reader_connection = connection_;
    // The cast is null when reader_ is empty or is not a SundalLiteReader; ok is then false and
    // the terminal is not queried.
    const auto terminal = boost::dynamic_pointer_cast<::reader::SundalLiteReader>(reader_);
    const bool ok = terminal && terminal->getDeviceInfo(info.system_version, info.serial_number);
    // A failed query may leave partial values, so both are cleared; the fixed fields and the
    // connection are still returned alongside false.
    if (!ok) {
        info.system_version.clear();
        info.serial_number.clear();
    }
    return {ok, info};
}

bool SundalPlatform::rebootSystem() { return rebootSystemCommon(); }

std::pair<bool, std::uint64_t> SundalPlatform::setDateTime(std::uint64_t secondsSinceEpoch) {
    // Stops the time_serviced unit first, and the exec result is not checked.
    zu::utilkit::System::exec("systemctl stop time_serviced");
    const bool ok = setCurrTime(secondsSinceEpoch);
    // The clock is read back even when setCurrTime failed, so the second value is whatever
    // localTimeAsUtcSeconds then reports.
    return {ok, localTimeAsUtcSeconds()};
}

}  // namespace tq
}  // namespace zu
