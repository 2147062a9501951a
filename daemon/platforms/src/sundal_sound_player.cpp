#include "sundal_sound_player.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <sundal/commands.pb.h>

#include <zu/reader/sundal_exchanger.h>
#include <zu/sound_signals/sound_signals.h>

namespace zu {
namespace tq {

namespace {

constexpr std::uint32_t kTuneTimeoutMs = 300;
constexpr auto kErrorTuneDelay = std::chrono::milliseconds(100);

struct TuneVisitor : boost::static_visitor<bool> {
    explicit TuneVisitor(::reader::SundalExchanger& e) : exchanger(e) {}
    bool operator()(const SoundOk&) const {
        return SundalSoundPlayer::sendTune(exchanger, false, sound::getCodeAsText(0, false));
    }
    bool operator()(const SoundError&) const {
        return SundalSoundPlayer::sendTune(exchanger, true, sound::getCodeAsText(0, true));
    }
    bool operator()(const SoundRepeatPay&) const {
        return SundalSoundPlayer::sendTune(exchanger, true, sound::getCodeAsText(0, true));
    }
    ::reader::SundalExchanger& exchanger;
};

}  // namespace

SundalSoundPlayer::SundalSoundPlayer(boost::shared_ptr<::reader::SundalExchanger> exchanger)
    : exchanger_(std::move(exchanger)) {}

SundalSoundPlayer::~SundalSoundPlayer() = default;

std::pair<bool, std::uint16_t> SundalSoundPlayer::setMasterVolume(std::uint16_t volume) { return {true, volume}; }

bool SundalSoundPlayer::playSound(const SoundVariant& sound) {
    return boost::apply_visitor(TuneVisitor(*exchanger_), sound);
}

bool SundalSoundPlayer::playSoundAsync(const std::string&) { return false; }

bool SundalSoundPlayer::stopPlaySoundAsync() { return false; }

bool SundalSoundPlayer::sendTune(::reader::SundalExchanger& exchanger, bool error, const std::string& codeText) {
    if (error) std::this_thread::sleep_for(kErrorTuneDelay);
    sundal::commands::Miscellaneous command;
    auto* tune = command.mutable_make_sound();
    for (const auto& tone : sound::getBeepingSequence(error ? "sounds/errorSound" : "sounds/paySound", codeText)) {
        auto* note = tune->add_notes();
        note->set_frequency(static_cast<std::uint32_t>(std::max(0, tone.first)));
        note->set_duration(static_cast<std::uint32_t>(std::max(0, tone.second)));
    }
    std::string answer;
    return exchanger.sendMessage(::reader::SundalExchanger::MsgModule::Miscellaneous, command, answer,
                                 kTuneTimeoutMs) == ::reader::SundalExchanger::kResultSuccess;
}

}  // namespace tq
}  // namespace zu
