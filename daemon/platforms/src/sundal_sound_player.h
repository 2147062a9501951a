#pragma once
// The external terminal's buzzer: the screen's pay and error tunes.

#include <cstdint>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include <zu/tq/abstract_sound_player.h>

namespace reader {
class SundalExchanger;
}

namespace zu {
namespace tq {

class SundalSoundPlayer : public AbstractSoundPlayer {
public:
    explicit SundalSoundPlayer(boost::shared_ptr<::reader::SundalExchanger> exchanger);
    ~SundalSoundPlayer() override;

    // The buzzer has no volume: nothing is sent, the volume is echoed.
    std::pair<bool, std::uint16_t> setMasterVolume(std::uint16_t volume) override;
    // SoundOk plays the pay tune, SoundError and SoundRepeatPay the error tune.
    bool playSound(const SoundVariant& sound) override;
    // The terminal plays no files.
    bool playSoundAsync(const std::string& fileName) override;
    bool stopPlaySoundAsync() override;

private:
    boost::shared_ptr<::reader::SundalExchanger> exchanger_;
};

}  // namespace tq
}  // namespace zu
