#pragma once

#include <zu/tq/abstract_sound_player.h>

namespace zu {
namespace tq {

// Sound output of the automatic test mode: plays nothing, reports success.
class AutotestsSoundPlayer : public AbstractSoundPlayer {
public:
    std::pair<bool, std::uint16_t> setMasterVolume(std::uint16_t volume) override { return {true, volume}; }
    bool playSound(const SoundVariant&) override { return true; }
    bool playSoundAsync(const std::string&) override { return true; }
    bool stopPlaySoundAsync() override { return true; }
};

// Sound output of the silence mode: behaves as the test player, but is a
// player of its own, so the two are told apart in a platform's slot.
class FakeSoundPlayer : public AbstractSoundPlayer {
public:
    std::pair<bool, std::uint16_t> setMasterVolume(std::uint16_t volume) override { return {true, volume}; }
    bool playSound(const SoundVariant&) override { return true; }
    bool playSoundAsync(const std::string&) override { return true; }
    bool stopPlaySoundAsync() override { return true; }
};

}  // namespace tq
}  // namespace zu
