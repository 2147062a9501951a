/*
 * Plays the terminal's tunes through SundalGUI::playTune on the shared exchanger and picks the
 * tune by visiting the SoundVariant. Volume changes and file playback are not sent to the
 * terminal.
 */
#include "sundal_sound_player.h"

#include <zu/sound_signals/sound_signals.h>

#include "sundal_gui.h"

namespace zu {
namespace tq {

namespace {

// Holds a reference to the exchanger and lives only for the length of one apply_visitor call.
struct TuneVisitor : boost::static_visitor<bool> {
    explicit TuneVisitor(::reader::SundalExchanger& e) : exchanger(e) {}
    bool operator()(const SoundOk&) const {
        // Only SoundOk passes false to playTune and uses the false-flag code text; both error
        // cases pass true.
        return SundalGUI::playTune(exchanger, false, sound::getCodeAsText(0, false));
    }
    bool operator()(const SoundError&) const {
        return SundalGUI::playTune(exchanger, true, sound::getCodeAsText(0, true));
    }
    bool operator()(const SoundRepeatPay&) const {
        return SundalGUI::playTune(exchanger, true, sound::getCodeAsText(0, true));
    }
    ::reader::SundalExchanger& exchanger;
};

}  // namespace

SundalSoundPlayer::SundalSoundPlayer(boost::shared_ptr<::reader::SundalExchanger> exchanger)
    : exchanger_(std::move(exchanger)) {}

SundalSoundPlayer::~SundalSoundPlayer() = default;

std::pair<bool, std::uint16_t> SundalSoundPlayer::setMasterVolume(std::uint16_t volume) { return {true, volume}; }

bool SundalSoundPlayer::playSound(const SoundVariant& sound) {
    // The exchanger is dereferenced without a check, so exchanger_ must be set.
    return boost::apply_visitor(TuneVisitor(*exchanger_), sound);
}

// Always false, without contacting the terminal.
bool SundalSoundPlayer::playSoundAsync(const std::string&) { return false; }

bool SundalSoundPlayer::stopPlaySoundAsync() { return false; }

}  // namespace tq
}  // namespace zu
