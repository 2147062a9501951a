#include <zu/tq/abstract_platform.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include <zu/reader/abstract_reader.h>

#include "autotests_gui.h"
#include "autotests_reader.h"
#include "autotests_sam.h"
#include "autotests_sound_player.h"
#include "line_kind.h"

namespace zu {
namespace tq {

const char* const kSilenceModeVariable = "OVK_SILENCE_MODE";
const char* const kAutoTestsModeVariable = "OVK_AUTO_TESTS_MODE";
const char* const kAutoTestsVirtualSamVariable = "OVK_AUTO_TESTS_VIRTUAL_SAM";

namespace {
// Only presence counts: a variable set to an empty value still switches its mode on.
bool present(const char* name) { return std::getenv(name) != nullptr; }
}  // namespace

// Each call sleeps 100 ms instead of returning at once.
void AutotestsGUI::processEvents() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

AbstractPlatform::AbstractPlatform(zu::FileJournalPtr journal)
    : silenceMode_(present(kSilenceModeVariable)),
      autotestsMode_(present(kAutoTestsModeVariable)),
      virtualSamMode_(present(kAutoTestsVirtualSamVariable)),
      journal_(journal) {
    if (autotestsMode_) {
        std::string note;
        // The fixed test key exists only behind both test variables.
        if (virtualSamMode_) {
            sam_ = boost::make_shared<AutotestsSAM>();
            note = "with VIRTUAL SAM ";
        }
        const std::string line = "Autotests mode " + note + "enabled!";
        journal_.write("%s", line.c_str());
        reader_ = boost::make_shared<::reader::AutotestsReader>();
        gui_ = boost::make_shared<AutotestsGUI>();
        soundPlayer_ = boost::make_shared<AutotestsSoundPlayer>();
    }
    // This runs after the autotests block, so with both variables set the silent player replaces
    // the autotests player.
    if (silenceMode_) {
        journal_.write("%s", "Silence mode enabled!");
        soundPlayer_ = boost::make_shared<FakeSoundPlayer>();
    }
}

AbstractPlatform::~AbstractPlatform() {
    // Drops the platform's references, reader first and SAM last. A part still held by another
    // shared_ptr outlives the platform.
    reader_.reset();
    soundPlayer_.reset();
    gui_.reset();
    sam_.reset();
}

void AbstractPlatform::missing(const char* line) const {
    // With repeated lines set, the line is counted under its own MissingComponent kind; otherwise
    // every empty-slot call writes a journal line.
    if (lines_)
        lines_->write(LineKind::MissingComponent, line, line);
    else
        journal_.writeLine(line);
}

boost::shared_ptr<AbstractSAM> AbstractPlatform::sam() const {
    if (!sam_) missing("SAM not initialized!");
    return sam_;
}

boost::shared_ptr<AbstractGUI> AbstractPlatform::gui() const {
    if (!gui_) missing("GUI not initialized!");
    return gui_;
}

boost::shared_ptr<AbstractSoundPlayer> AbstractPlatform::soundPlayer() const {
    if (!soundPlayer_) missing("sound player not initialized!");
    return soundPlayer_;
}

boost::shared_ptr<::reader::AbstractReader> AbstractPlatform::reader() const {
    if (!reader_) missing("Reader not initialized!");
    return reader_;
}

HwInfo defaultHwInfoTexts() {
    HwInfo info;
    info.device_manufacturer = "ZU";
    info.device_model = "autotests";
    info.system_version = "unknown";
    info.serial_number = "unknown";
    info.home_dir = "/home/root/ovk";
    return info;
}

std::uint64_t localTimeAsUtcSeconds() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local)) throw std::runtime_error("could not convert calendar time to local time");
    const int year = local.tm_year + 1900;
    if (year < 1400 || year > 9999) throw std::runtime_error("Year is out of valid range: 1400..9999");
    // timegm reads the local fields as if they were UTC, so the result is shifted by the zone
    // offset. At 12:00 UTC in UTC+3 the fields say 15:00, giving the epoch value 10800 seconds
    // ahead of the true one.
    return static_cast<std::uint64_t>(timegm(&local));
}

}  // namespace tq
}  // namespace zu
