// The built-in terminal's sounds: which file each typed sound plays, the
// beeper when none is there, the mixer and amplifier commands, and the
// mpg123 player process (a recording stand-in first in PATH).
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <bkr_contactless_l1_control.h>
#include <zu/utilkit/system.h>

#include "belvo_kardo_sound.h"
#include "sound_folder.h"
#include "text_registry_access.h"

namespace fs = boost::filesystem;
using zu::testing::SoundFolder;
using ::testing::ElementsAre;

namespace {

const char* const kAmpOut = "echo out > /sys/class/gpio/PB2/direction";
const char* const kAmpOn = "echo 1 > /sys/class/gpio/PB2/value";
const char* const kAmpOff = "echo 0 > /sys/class/gpio/PB2/value";

std::string play(const std::string& file) { return "shell_scripts/play_sound.sh 'sounds/" + file + "' &"; }

int beeps(bool pay) {
    int n = 0;
    for (const auto& e : bkr::contactlessField().events())
        if (e.what == "beep" && e.value == (pay ? 1 : 0)) ++n;
    return n;
}

TEST(BelvoKardoSound, TypedSoundsPlayTheirFileOrBeep) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        zu::tq::SoundVariant sound;
        std::vector<std::string> commands;
        bool result;
        int payBeeps, errorBeeps;
    };
    const std::vector<Case> cases = {
        {"pay of a category", {"paySound_2.mp3", "paySound.mp3"}, zu::tq::SoundOk{"2"}, {play("paySound_2.mp3")},
         true, 0, 0},
        {"pay falls back", {"paySound.mp3"}, zu::tq::SoundOk{"2"}, {play("paySound.mp3")}, true, 0, 0},
        {"pay without a category", {"paySound_.mp3", "paySound.mp3"}, zu::tq::SoundOk{""}, {play("paySound.mp3")},
         true, 0, 0},
        {"no pay file", {}, zu::tq::SoundOk{"2"}, {}, false, 1, 0},
        {"a category that is no plain word", {"paySound.mp3"}, zu::tq::SoundOk{"../../x; reboot"},
         {play("paySound.mp3")}, true, 0, 0},
        // The file is there, but a quote and a blank never reach the shell.
        {"a category naming a file with a quote and a blank", {"paySound_it's me.mp3", "paySound.mp3"},
         zu::tq::SoundOk{"it's me"}, {play("paySound.mp3")}, true, 0, 0},
        {"error of a number", {"errorSound_2A.mp3"}, zu::tq::SoundError{"2A"}, {play("errorSound_2A.mp3")}, true, 0,
         0},
        {"no error file", {"paySound.mp3"}, zu::tq::SoundError{"2A"}, {}, false, 0, 1},
        {"repeat pay falls back to the error sound", {"errorSound.mp3"}, zu::tq::SoundRepeatPay{},
         {play("errorSound.mp3")}, true, 0, 0},
        {"repeat pay", {"repPayDialog.mp3", "errorSound.mp3"}, zu::tq::SoundRepeatPay{}, {play("repPayDialog.mp3")},
         true, 0, 0},
    };
    zu::tq::BelvoKardoSoundPlayer player{zu::FileJournalPtr()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SoundFolder folder(c.files);
        zu::utilkit::RecordingShell shell;
        bkr::contactlessField().resetAll();
        EXPECT_EQ(player.playSound(c.sound), c.result);
        EXPECT_EQ(shell.commands(), c.commands);
        EXPECT_EQ(beeps(true), c.payBeeps);
        EXPECT_EQ(beeps(false), c.errorBeeps);
    }
}

TEST(BelvoKardoSound, VolumeSwitchesTheAmplifierOnAndSetsTheMixer) {
    zu::tq::BelvoKardoSoundPlayer player{zu::FileJournalPtr()};
    zu::utilkit::RecordingShell shell;
    EXPECT_EQ(player.setMasterVolume(50), std::make_pair(true, std::uint16_t{50}));
    shell.setResult(256);
    EXPECT_EQ(player.setMasterVolume(70), std::make_pair(false, std::uint16_t{70}));
    EXPECT_THAT(shell.commands(), ElementsAre(kAmpOut, kAmpOn, "amixer -q set Playback 50%", kAmpOut, kAmpOn,
                                              "amixer -q set Playback 70%"));

    // The amplifier's commands may fail: only the mixer's status counts.
    const auto previous = zu::utilkit::System::setRunner(
        [](const std::string& command) { return command.rfind("amixer ", 0) == 0 ? 0 : 256; });
    EXPECT_EQ(player.setMasterVolume(40), std::make_pair(true, std::uint16_t{40}));
    zu::utilkit::System::setRunner(previous);
}

// mpg123 here is a script that notes its arguments and plays for a while.
class Mpg123StandIn {
public:
    // deaf: it ignores a request to end, so only a kill ends it.
    explicit Mpg123StandIn(const fs::path& folder, bool deaf = false)
        : log_((folder / "mpg123.log").string()), pidFile_((folder / "mpg123.pid").string()) {
        const fs::path bin = folder / "bin";
        fs::create_directories(bin);
        const std::string script = (bin / "mpg123").string();
        std::ofstream out(script);
        out << "#!/bin/sh\n";
        // The trap before the arguments are noted: a test that saw them may
        // ask the player to end at once.
        if (deaf) {
            out << "trap '' TERM\necho \"$@\" >> '" << log_ << "'\necho $$ > '" << pidFile_ << "'\nexec sleep 30\n";
        } else {
            // Notes its end too when it is asked to end.
            out << "trap 'echo ended >> \"" << log_ << "\"; kill $! 2>/dev/null; exit 0' TERM\n"
                << "echo \"$@\" >> '" << log_ << "'\n"
                << "sleep 30 & wait $!\n";
        }
        out.close();
        fs::permissions(script, fs::owner_all);
        previousPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin.string() + ":" + previousPath_).c_str(), 1);
    }
    ~Mpg123StandIn() { ::setenv("PATH", previousPath_.c_str(), 1); }
    std::string calls() const {
        std::ifstream in(log_);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all;
    }
    // The deaf player's process, once it has set itself up; 0 before.
    pid_t pid() const {
        pid_t pid = 0;
        std::ifstream(pidFile_) >> pid;
        return pid;
    }

private:
    std::string log_, pidFile_, previousPath_;
};

TEST(BelvoKardoSound, PlaysAndStopsAFileThroughTheStandInPlayer) {
    SoundFolder folder({"tune.mp3"});
    Mpg123StandIn mpg123(folder.path());
    zu::tq::BelvoKardoSoundPlayer player{zu::FileJournalPtr()};
    zu::utilkit::RecordingShell shell;
    EXPECT_TRUE(player.stopPlaySoundAsync());  // nothing playing: the amplifier goes off all the same
    ASSERT_TRUE(player.playSoundAsync("tune.mp3"));
    // Bounded far above a busy machine's start of a process; returns once it ran.
    for (int i = 0; i < 2000 && mpg123.calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(mpg123.calls(), "--stereo -q sounds/tune.mp3\n");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(player.stopPlaySoundAsync());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    // The player's end switches the amplifier off too.
    auto commands = shell.commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(commands.begin(), commands.begin() + 4),
                ElementsAre(kAmpOff, kAmpOut, kAmpOn, kAmpOff));
    for (std::size_t i = 4; i < commands.size(); ++i) EXPECT_EQ(commands[i], kAmpOff);
    shell.clear();
    for (const char* name : {"", "../tune.mp3", "a/b.mp3", "a\\b.mp3"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(player.playSoundAsync(name));
    }
    EXPECT_TRUE(shell.commands().empty());  // refused names start nothing
}

// One player, reused: a second sound while one still plays is refused and
// the one playing goes on; once it has ended, the next sound plays.
TEST(BelvoKardoSound, ASecondSoundIsRefusedWhileOneIsStillPlaying) {
    SoundFolder folder({"tune.mp3", "other.mp3"});
    Mpg123StandIn mpg123(folder.path());
    zu::tq::BelvoKardoSoundPlayer player{zu::FileJournalPtr()};
    zu::utilkit::RecordingShell shell;
    const auto calledWithin = [&](const std::string& calls) {
        for (int i = 0; i < 2000 && mpg123.calls() != calls; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return mpg123.calls();
    };
    const std::string tune = "--stereo -q sounds/tune.mp3\n";
    ASSERT_TRUE(player.playSoundAsync("tune.mp3"));
    ASSERT_EQ(calledWithin(tune), tune);
    EXPECT_FALSE(player.playSoundAsync("other.mp3"));
    EXPECT_EQ(mpg123.calls(), tune);  // neither ended nor joined by another
    EXPECT_TRUE(player.stopPlaySoundAsync());
    EXPECT_EQ(calledWithin(tune + "ended\n"), tune + "ended\n");
    EXPECT_TRUE(player.playSoundAsync("other.mp3"));
    const std::string both = tune + "ended\n--stereo -q sounds/other.mp3\n";
    EXPECT_EQ(calledWithin(both), both);
    EXPECT_TRUE(player.stopPlaySoundAsync());
}

// A player that does not end when asked is killed: the stop returns, the
// player is gone, and the next sound starts at once.
TEST(BelvoKardoSound, AStopKillsAPlayerThatIgnoresTheRequestToEnd) {
    SoundFolder folder({"tune.mp3", "other.mp3"});
    Mpg123StandIn mpg123(folder.path(), true);
    zu::tq::BelvoKardoSoundPlayer player{zu::FileJournalPtr()};
    zu::utilkit::RecordingShell shell;
    ASSERT_TRUE(player.playSoundAsync("tune.mp3"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mpg123.pid() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t pid = mpg123.pid();
    ASSERT_GT(pid, 0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(player.stopPlaySoundAsync());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(player.playSoundAsync("other.mp3"));
    EXPECT_TRUE(player.stopPlaySoundAsync());
}

// A host's category or error number is used only when it is ASCII letters,
// digits, '_' and '-': every other byte refuses it, also in a single-byte
// locale whose letters go beyond ASCII (Qt takes the locale from the
// environment). Such a locale is made for the test where the system can.
TEST(BelvoKardoSound, APlainSoundNameIsAsciiLettersDigitsUnderscoreAndHyphen) {
    const auto plain = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    const auto checkEveryByte = [&plain] {
        for (int b = 1; b < 256; ++b) {
            const char c = static_cast<char>(b);
            SCOPED_TRACE(b);
            EXPECT_EQ(zu::tq::isPlainSoundName(std::string(1, c)), plain(static_cast<unsigned char>(b)));
            EXPECT_EQ(zu::tq::isPlainSoundName("ok" + std::string(1, c) + "ok"), plain(static_cast<unsigned char>(b)));
        }
    };
    EXPECT_FALSE(zu::tq::isPlainSoundName(""));
    EXPECT_TRUE(zu::tq::isPlainSoundName(std::string(64, 'a')));
    EXPECT_FALSE(zu::tq::isPlainSoundName(std::string(65, 'a')));
    EXPECT_FALSE(zu::tq::isPlainSoundName(std::string("a\0b", 3)));
    checkEveryByte();

    SoundFolder folder;
    const std::string locales = folder.path().string();
    const std::string name = "de_DE.ISO-8859-1";
    if (std::system(("localedef -i de_DE -f ISO-8859-1 '" + locales + "/" + name + "' >/dev/null 2>&1").c_str()) != 0)
        return;  // no locale tools here: the check above stands alone
    const std::string previousPath = std::getenv("LOCPATH") ? std::getenv("LOCPATH") : "";
    const std::string previous = std::setlocale(LC_CTYPE, nullptr);
    ::setenv("LOCPATH", locales.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_CTYPE, name.c_str()), nullptr);
    EXPECT_NE(std::isalnum(0xE9), 0);  // the locale counts é as a letter
    checkEveryByte();
    std::setlocale(LC_CTYPE, previous.c_str());
    if (previousPath.empty())
        ::unsetenv("LOCPATH");
    else
        ::setenv("LOCPATH", previousPath.c_str(), 1);
}

TEST(BelvoKardoSound, APlayerThatCannotStartIsReportedAsFailed) {
    SoundFolder folder({"tune.mp3"});
    const std::string previous = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (folder.path() / "nowhere").c_str(), 1);
    zu::tq::BelvoKardoSoundPlayer player{zu::FileJournalPtr()};
    zu::utilkit::RecordingShell shell;
    EXPECT_FALSE(player.playSoundAsync("tune.mp3"));
    ::setenv("PATH", previous.c_str(), 1);
}

TEST(BelvoKardoSound, MessageSoundsPlayTheirFileOrNothing) {
    SoundFolder folder({"paySound_0007.mp3"});
    ASSERT_EQ(zu::tq::loadTextRegistry("en", "tqd.json"), 1);
    static const char* argv[] = {"tests"};
    zu::tq::BelvoKardoGUI gui(zu::FileJournalPtr(), 1, argv);
    zu::utilkit::RecordingShell shell;
    bkr::contactlessField().resetAll();
    gui.playPaySound(std::string("0007"));
    gui.playErrorSound(std::string("2A"));  // no file: silent, no beep either
    EXPECT_THAT(shell.commands(), ElementsAre(play("paySound_0007.mp3")));
    EXPECT_EQ(beeps(true) + beeps(false), 0);

    // A green message whose category file is missing: the general pay file
    // stands in; with neither, nothing plays and nothing beeps (the message
    // goes on to be shown), and the error sound never stands in for it.
    struct Case {
        const char* what;
        std::vector<std::string> files;
        boost::optional<std::string> category;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {"category file missing", {"paySound.mp3"}, std::string("0007"), {play("paySound.mp3")}},
        {"no pay file", {}, std::string("0007"), {}},
        {"only the error sound", {"errorSound.mp3", "errorSound_7.mp3"}, std::string("0007"), {}},
        {"only the error sound, no category", {"errorSound.mp3"}, boost::none, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SoundFolder files(c.files);
        shell.clear();
        bkr::contactlessField().resetAll();
        gui.playPaySound(c.category);
        EXPECT_EQ(shell.commands(), c.commands);
        EXPECT_EQ(beeps(true) + beeps(false), 0);
    }
}

}  // namespace
