#pragma once
// The built-in terminal's sounds: typed sounds played from mp3 files by a
// shell script (the reader's beeper when the file is missing), any sound file
// played and stopped through an mpg123 child process, and the sounds of the
// coloured messages. The speaker's amplifier is switched through GPIO PB2,
// the volume through the ALSA mixer; every command goes through the shell
// runner.

#include <memory>
#include <string>

#include <QObject>
#include <QProcess>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <zu/journal/file_journal.h>
#include <zu/tq/abstract_sound_player.h>

#include "common_qt5_gui.h"

namespace zu {
namespace tq {

// The folder of the sound files, relative to the working directory.
extern const char* const soundsDirectory;  // "sounds"

// A name a host sends for a sound (a category, an error number) is used
// only when it is a plain word: [A-Za-z0-9_-], 1 to 64 characters.
bool isPlainSoundName(const std::string& name);

// The first present candidate in the sounds folder, if any.
boost::optional<std::string> findPaySoundFile(const boost::optional<std::string>& category);
boost::optional<std::string> findErrorSoundFile(const boost::optional<std::string>& errorNumber);
boost::optional<std::string> findRepeatPaySoundFile();

// Starts the play script on the file in the background; the shell's status.
int runPlayScript(const std::string& path);

// The mpg123 child and the amplifier it needs; main thread only.
class PlaySoundProcess : public QObject {
    Q_OBJECT
public:
    PlaySoundProcess();
    ~PlaySoundProcess() override;

    // Starts the player on the file; true when it started. While a sound
    // still plays it is refused (false), and that sound plays on.
    bool play(const std::string& path);
    void stop();
    QProcess& process() { return *process_; }

private slots:
    void handleStarted();
    void handleFinished(int exitCode, QProcess::ExitStatus status);
    void handleErrorOccurred(QProcess::ProcessError error);
    void handleStateChanged(QProcess::ProcessState state);

private:
    // Asks the player to end, then ends it.
    void endPlayer();

    std::unique_ptr<QProcess> process_;
};

class BelvoKardoSoundPlayer : public AbstractSoundPlayer {
public:
    // On the main thread, which then owns the player process.
    explicit BelvoKardoSoundPlayer(zu::FileJournalPtr journal);
    ~BelvoKardoSoundPlayer() override;

    std::pair<bool, std::uint16_t> setMasterVolume(std::uint16_t volume) override;
    bool playSound(const SoundVariant& sound) override;
    // Plays a file of the sounds folder; a name with a path in it is refused.
    bool playSoundAsync(const std::string& fileName) override;
    bool stopPlaySoundAsync() override;

    struct PImpl;

private:
    boost::shared_ptr<PImpl> impl_;
};

// The built-in terminal's screens with the coloured messages' sounds.
class BelvoKardoGUI : public CommonQt5GUI {
public:
    BelvoKardoGUI(zu::FileJournalPtr journal, int argc, const char* const argv[]);

    void playPaySound(const boost::optional<std::string>& category) override;
    void playErrorSound(const boost::optional<std::string>& errorNumber) override;
};

}  // namespace tq
}  // namespace zu
