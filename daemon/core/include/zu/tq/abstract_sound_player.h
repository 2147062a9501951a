#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/noncopyable.hpp>

#include <zu/tq/protocol_types.h>

namespace zu {
namespace tq {

class AbstractSoundPlayer : private boost::noncopyable {
public:
    virtual ~AbstractSoundPlayer() = default;
    // The success flag and the volume now in force.
    virtual std::pair<bool, std::uint16_t> setMasterVolume(std::uint16_t volume) = 0;
    virtual bool playSound(const SoundVariant& sound) = 0;
    virtual bool playSoundAsync(const std::string& fileName) = 0;
    virtual bool stopPlaySoundAsync() = 0;
};

}  // namespace tq
}  // namespace zu
