/*
 * Plays the built-in terminal's sounds. Typed sounds (pay, error, repeat-pay) resolve to an mp3 in
 * the sounds folder through firstOf and present, and a backgrounded shell script plays them. If no
 * file is found, the contactless reader's beeper is used instead. Arbitrary files play through
 * PlaySoundProcess's mpg123 child, which onMain drives on the Qt main thread. The amplifier is
 * switched on before every play and volume change, and off on stop, on player exit and on start
 * failure. The GUI's coloured-message sounds reuse the same lookup but have no beep fallback.
 */
#include "belvo_kardo_sound.h"

#include <signal.h>
#include <sys/prctl.h>

#include <QCoreApplication>
#include <QStringList>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <bkr_contactless_l1.h>
#include <zu/utilkit/system.h>

#include "post_exec_to_main_thread.h"

namespace zu {
namespace tq {

const char* const soundsDirectory = "sounds";

namespace {

// The pin direction is set again before each switch-on. The statuses of these shell writes are
// ignored.
void amplifierAsOutput() { zu::utilkit::System::exec("echo out > /sys/class/gpio/PB2/direction"); }
void amplifierOn() { zu::utilkit::System::exec("echo 1 > /sys/class/gpio/PB2/value"); }
void amplifierOff() { zu::utilkit::System::exec("echo 0 > /sys/class/gpio/PB2/value"); }

boost::optional<std::string> present(const std::string& fileName) {
    const boost::filesystem::path path = boost::filesystem::path(soundsDirectory) / fileName;
    boost::system::error_code ec;
    // The error_code overload does not throw, and a filesystem error counts as absent.
    if (boost::filesystem::exists(path, ec) && !ec) return path.string();
    return boost::none;
}

boost::optional<std::string> firstOf(const std::string& prefix, const boost::optional<std::string>& name,
                                     const std::string& fallback) {
    // Example: category "metro" gives sounds/paySound_metro.mp3 if that file exists, else
    // sounds/paySound.mp3. A name like "../x" fails the check and goes straight to the fallback.
    // If the fallback is also missing, the result is none.
    if (name && isPlainSoundName(*name))
        if (auto found = present(prefix + *name + ".mp3")) return found;
    return present(fallback);
}

// The player ends with the daemon, however the daemon ends.
class PlayerProcess : public QProcess {
protected:
    // Qt runs this in the child between fork and exec. The kernel then sends the child SIGTERM
    // when its parent dies.
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }
};

// On the main thread, which owns the player process; directly when there is
// no Qt application (nothing else could run it).
void onMain(const boost::function<void()>& work) {
    if (QCoreApplication* app = QCoreApplication::instance())
        post_exec_to_main_thread::exec(app, work);
    else
        work();
}

}  // namespace

// ASCII alone, whatever the locale: Qt sets the process's locale from the
// environment, and a single-byte one counts letters beyond ASCII as letters.
bool isPlainSoundName(const std::string& name) {
    // Exactly 64 characters pass; 65 fail, and so does an empty name.
    if (name.empty() || name.size() > 64) return false;
    // Bytes of 0x80 and above fall outside every range whether char is signed or not, so they
    // fail.
    for (char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
        if (!plain) return false;
    }
    return true;
}

boost::optional<std::string> findPaySoundFile(const boost::optional<std::string>& category) {
    return firstOf("paySound_", category, "paySound.mp3");
}

boost::optional<std::string> findErrorSoundFile(const boost::optional<std::string>& errorNumber) {
    return firstOf("errorSound_", errorNumber, "errorSound.mp3");
}

boost::optional<std::string> findRepeatPaySoundFile() {
    // Repeat-pay prefers its dialog file, then the error sound. If neither exists, the caller
    // beeps.
    if (auto found = present("repPayDialog.mp3")) return found;
    return present("errorSound.mp3");
}

int runPlayScript(const std::string& path) {
    // The path is ours (the sounds folder and a plain word), quoted all the same.
    return zu::utilkit::System::exec("shell_scripts/play_sound.sh '" + path + "' &");
}

// The finished and errorOccurred slots are the ones that turn the amplifier off after a play.
PlaySoundProcess::PlaySoundProcess() : process_(std::make_unique<PlayerProcess>()) {
    connect(process_.get(), SIGNAL(started()), this, SLOT(handleStarted()));
    connect(process_.get(), SIGNAL(finished(int, QProcess::ExitStatus)), this,
            SLOT(handleFinished(int, QProcess::ExitStatus)));
    connect(process_.get(), SIGNAL(errorOccurred(QProcess::ProcessError)), this,
            SLOT(handleErrorOccurred(QProcess::ProcessError)));
    connect(process_.get(), SIGNAL(stateChanged(QProcess::ProcessState)), this,
            SLOT(handleStateChanged(QProcess::ProcessState)));
}

PlaySoundProcess::~PlaySoundProcess() {
    // Disconnecting first stops the kill below from calling this object's slots while it is being
    // destroyed.
    process_->disconnect(this);
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(1000);
    }
}

bool PlaySoundProcess::play(const std::string& path) {
    amplifierAsOutput();
    // The amplifier goes on before the busy check, so a refused play also leaves it on.
    amplifierOn();
    // One player, reused: a sound still playing keeps playing, and the new
    // one is refused.
    if (process_->state() != QProcess::NotRunning) return false;
    // The path is one argument to mpg123 and never passes through a shell. The "-q" option keeps
    // mpg123 quiet.
    process_->start("mpg123", QStringList() << "--stereo" << "-q" << QString::fromStdString(path),
                    QIODevice::ReadWrite);
    // This blocks the main thread for up to 30 s. A start failure also reaches
    // handleErrorOccurred.
    return process_->waitForStarted(30000);
}

void PlaySoundProcess::stop() {
    amplifierOff();
    endPlayer();
}

void PlaySoundProcess::endPlayer() {
    // On Unix, terminate sends SIGTERM. The player gets 100 ms to exit before it is sent SIGKILL
    // and reaped for up to 1 s.
    if (process_->state() == QProcess::NotRunning) return;
    process_->terminate();
    if (process_->waitForFinished(100)) return;
    process_->kill();
    process_->waitForFinished(1000);
}

void PlaySoundProcess::handleStarted() {}
void PlaySoundProcess::handleFinished(int, QProcess::ExitStatus) { amplifierOff(); }
void PlaySoundProcess::handleErrorOccurred(QProcess::ProcessError) { amplifierOff(); }
void PlaySoundProcess::handleStateChanged(QProcess::ProcessState) {}

struct BelvoKardoSoundPlayer::PImpl {
    PlaySoundProcess process;
};

BelvoKardoSoundPlayer::BelvoKardoSoundPlayer(zu::FileJournalPtr) : impl_(boost::make_shared<PImpl>()) {}

BelvoKardoSoundPlayer::~BelvoKardoSoundPlayer() = default;

std::pair<bool, std::uint16_t> BelvoKardoSoundPlayer::setMasterVolume(std::uint16_t volume) {
    amplifierAsOutput();
    amplifierOn();
    // The volume is passed as given. For example, 70 runs "amixer -q set Playback 70%". The same
    // value is echoed back whatever the status.
    const int status = zu::utilkit::System::exec("amixer -q set Playback " + std::to_string(volume) + "%");
    return {status == 0, volume};
}

namespace {

struct PlayTyped : boost::static_visitor<bool> {
    bool play(const boost::optional<std::string>& file, bool payBeep) const {
        // True only when the script's shell returned 0.
        if (file) return runPlayScript(*file) == 0;
        // A missing file makes the reader beep: the pay variant for pay, the other variant
        // otherwise. The result is false even though the beep sounded.
        contactless_beep(payBeep);
        return false;
    }
    bool operator()(const SoundOk& s) const {
        // An empty category skips the per-category file and goes straight to paySound.mp3.
        return play(findPaySoundFile(s.category.empty() ? boost::none : boost::make_optional(s.category)), true);
    }
    bool operator()(const SoundError& s) const {
        return play(findErrorSoundFile(s.error_num.empty() ? boost::none : boost::make_optional(s.error_num)), false);
    }
    bool operator()(const SoundRepeatPay&) const { return play(findRepeatPaySoundFile(), false); }
};

}  // namespace

bool BelvoKardoSoundPlayer::playSound(const SoundVariant& sound) { return boost::apply_visitor(PlayTyped(), sound); }

bool BelvoKardoSoundPlayer::playSoundAsync(const std::string& fileName) {
    // This rejects any separator and any "..", even inside a name such as "a..b.mp3".
    if (fileName.empty() || fileName.find('/') != std::string::npos || fileName.find('\\') != std::string::npos ||
        fileName.find("..") != std::string::npos)
        return false;
    const std::string path = (boost::filesystem::path(soundsDirectory) / fileName).string();
    bool started = false;
    // The lambda captures by reference; onMain runs it either on the main thread or right here
    // when there is no application.
    onMain([&] { started = impl_->process.play(path); });
    return started;
}

bool BelvoKardoSoundPlayer::stopPlaySoundAsync() {
    onMain([&] { impl_->process.stop(); });
    // This always reports true, whether or not a player was running.
    return true;
}

BelvoKardoGUI::BelvoKardoGUI(zu::FileJournalPtr journal, int argc, const char* const argv[])
    : CommonQt5GUI(journal, argc, argv) {}

void BelvoKardoGUI::playPaySound(const boost::optional<std::string>& category) {
    // The GUI plays the file only when it exists. It never beeps, and the script's status is
    // dropped.
    if (auto file = findPaySoundFile(category)) runPlayScript(*file);
}

void BelvoKardoGUI::playErrorSound(const boost::optional<std::string>& errorNumber) {
    if (auto file = findErrorSoundFile(errorNumber)) runPlayScript(*file);
}

}  // namespace tq
}  // namespace zu
