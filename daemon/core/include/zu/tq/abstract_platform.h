#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <zu/journal/file_journal.h>
#include <zu/tq/abstract_gui.h>
#include <zu/tq/abstract_sam.h>
#include <zu/tq/abstract_sound_player.h>
#include <zu/tq/protocol_types.h>

namespace reader {
class AbstractReader;
}

namespace zu_locale {
class RegistryDistributor;
class TextRegistry;
}  // namespace zu_locale

namespace zu {
class RepeatedLines;

namespace tq {

extern const char* const kSilenceModeVariable;      // "OVK_SILENCE_MODE"
extern const char* const kAutoTestsModeVariable;    // "OVK_AUTO_TESTS_MODE"
extern const char* const kAutoTestsVirtualSamVariable;  // "OVK_AUTO_TESTS_VIRTUAL_SAM"

// The device behind the daemon: owns the reader, GUI, SAM and sound player.
// Slots are filled during construction only and read afterwards, so the
// accessors need no lock.
class AbstractPlatform : private boost::noncopyable {
public:
    virtual ~AbstractPlatform();

    virtual std::pair<bool, HwInfo> hwInfo() = 0;
    virtual bool rebootSystem() = 0;
    // The success flag and the local wall-clock time afterwards, counted
    // from 1970-01-01 00:00 as if it were UTC.
    virtual std::pair<bool, std::uint64_t> setDateTime(std::uint64_t secondsSinceEpoch) = 0;

    // Each returns the slot's pointer; an empty slot writes one journal line.
    boost::shared_ptr<AbstractSAM> sam() const;
    boost::shared_ptr<AbstractGUI> gui() const;
    boost::shared_ptr<AbstractSoundPlayer> soundPlayer() const;
    boost::shared_ptr<::reader::AbstractReader> reader() const;

    // Where the empty slots' lines go, which clients cause with every
    // request for the part: counted in bursts there, each part's line on its
    // own, so a run of requests for one part hides no line about another.
    // Without it they go to the journal. Set before the platform is shared
    // between threads; the lines must outlive the platform's use.
    void countMissingPartsIn(zu::RepeatedLines& lines) { lines_ = &lines; }

    bool silenceMode() const { return silenceMode_; }
    bool autotestsMode() const { return autotestsMode_; }
    bool virtualSamMode() const { return virtualSamMode_; }

protected:
    // Reads the three mode variables (presence only) and puts the test
    // components into the slots they select.
    explicit AbstractPlatform(zu::FileJournalPtr journal);

    bool silenceMode_;
    bool autotestsMode_;
    bool virtualSamMode_;
    zu::FileJournalPtr journal_;
    boost::shared_ptr<AbstractSAM> sam_;
    boost::shared_ptr<AbstractGUI> gui_;
    boost::shared_ptr<AbstractSoundPlayer> soundPlayer_;
    boost::shared_ptr<::reader::AbstractReader> reader_;

private:
    void missing(const char* line) const;

    zu::RepeatedLines* lines_ = nullptr;
};

// The hardware information a platform reports in autotests mode.
HwInfo defaultHwInfoTexts();

// The local wall-clock time of now, in seconds from 1970-01-01 00:00 as if
// it were UTC. Throws std::runtime_error when the clock cannot be converted
// or its year lies outside 1400..9999.
std::uint64_t localTimeAsUtcSeconds();

// The process-wide text registry shared by the GUI implementations.
boost::shared_ptr<zu_locale::RegistryDistributor> registryDistributorInstance();
const zu_locale::TextRegistry& textRegistry();

}  // namespace tq
}  // namespace zu
