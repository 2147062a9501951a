// The external terminal's platform against the terminal simulator: the
// link it opens, the components it makes, hardware information, reboot,
// clock and the buzzer. Shell commands are recorded, never run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <zu/reader/sundal_lite_reader.h>
#include <zu/utilkit/system.h>

#include "east_of_utc.h"
#include "sundal_gui.h"
#include "sundal_platform.h"
#include "sundal_sam.h"
#include "sundal_sound_player.h"
#include "sundal_test_support.h"

namespace zu {
namespace tq {
namespace {

using zu::testing::SimulatorSuite;
using zu::testing::TestJournal;

// The mode variables of one test; all three are unset again afterwards.
class Modes {
public:
    Modes(bool silence, bool autotests, bool virtualSam) {
        set(kSilenceModeVariable, silence);
        set(kAutoTestsModeVariable, autotests);
        set(kAutoTestsVirtualSamVariable, virtualSam);
    }
    ~Modes() {
        for (const char* name : {kSilenceModeVariable, kAutoTestsModeVariable, kAutoTestsVirtualSamVariable})
            ::unsetenv(name);
    }
    static void set(const char* name, bool on) {
        if (on)
            ::setenv(name, "1", 1);
        else
            ::unsetenv(name);
    }
};

template <class T, class U>
bool holds(const boost::shared_ptr<U>& p) {
    return boost::dynamic_pointer_cast<T>(p) != nullptr;
}

class SundalPlatformTest : public SimulatorSuite {
protected:
    int rebootsSeen() {
        int n = 0;
        for (const auto& name : sim().commands()) seen_.push_back(name);
        for (const auto& name : seen_) n += name == "reboot_device";
        return n;
    }

    std::vector<std::string> seen_;
    TestJournal journal;
};

// Two platforms side by side, as the daemon makes them: one on TCP in
// silence mode (an address wins over a serial device), one on the serial
// line. Each reboots the terminal and waits for it before it is made.
TEST_F(SundalPlatformTest, StartsTheTerminalAndSharesOneLink) {
    Modes modes(true, false, false);
    const std::uint16_t port = static_cast<std::uint16_t>(sim().tcpPort());
    boost::shared_ptr<SundalPlatform> tcp;
    boost::shared_ptr<SundalPlatform> serial;
    std::promise<void> tcpMade;
    std::future<void> tcpReady = tcpMade.get_future();
    std::thread a([&] {
        tcp = boost::make_shared<SundalPlatform>(journal.ptr(), "/dev/no-such-line", "127.0.0.1", port);
        tcpMade.set_value();
    });
    // The second platform reads the variables only once the first has read
    // them and sent its reboot.
    for (int i = 0; i < 3000 && rebootsSeen() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Modes::set(kSilenceModeVariable, false);
    std::thread b([&] { serial = boost::make_shared<SundalPlatform>(journal.ptr(), sim().ptyPath(), "", 0); });
    b.join();
    // A platform that took the serial device waits for ever for a terminal
    // on a line that does not exist: the test fails within a bound, and
    // ends its program, which cannot take that thread back.
    if (tcpReady.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the platform given an address and a serial device is still being made after 60 s: "
                         "it waits on the serial device";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    a.join();
    ASSERT_TRUE(tcp && serial);
    EXPECT_EQ(rebootsSeen(), 2);

    EXPECT_EQ(tcp->connection(), "127.0.0.1");
    EXPECT_EQ(serial->connection(), sim().ptyPath());
    for (const auto& platform : {tcp, serial}) {
        EXPECT_TRUE(holds<::reader::SundalLiteReader>(platform->reader()));
        EXPECT_TRUE(holds<SundalGUI>(platform->gui()));
        EXPECT_TRUE(holds<SundalSAM>(platform->sam()));
    }
    // Silence mode keeps its silent player, and the GUI plays no tune.
    EXPECT_FALSE(holds<SundalSoundPlayer>(tcp->soundPlayer()));
    EXPECT_TRUE(holds<SundalSoundPlayer>(serial->soundPlayer()));
    sim().commands();
    EXPECT_TRUE(tcp->gui()->setGuiStatePaymentSuccess());
    EXPECT_TRUE(serial->gui()->setGuiStatePaymentSuccess());
    EXPECT_EQ(sim().commands(), (std::vector<std::string>{"set_leds_state", "show_screen", "set_leds_state",
                                                          "show_screen", "make_sound"}));

    // One link for the reader, the GUI, the SAM and the buzzer: their
    // commands carry its message ids one after another.
    sim().records();
    EXPECT_TRUE(serial->hwInfo().first);
    EXPECT_TRUE(serial->gui()->setGuiStateTextWithoutButton("x", zu::ui::none, ""));
    EXPECT_EQ(serial->sam()->samOpen(0), 0);
    EXPECT_TRUE(serial->soundPlayer()->playSound(SoundOk{}));
    const auto shared = sim().records();
    ASSERT_EQ(shared.size(), 5u);  // device information, LEDs, screen, power-on, tune
    for (std::size_t i = 1; i < shared.size(); ++i) EXPECT_EQ((shared[i].id - shared[i - 1].id) & 0xFF, 1) << i;

    // Hardware information: fixed texts and the terminal's two.
    const auto info = tcp->hwInfo();
    EXPECT_TRUE(info.first);
    EXPECT_EQ(info.second.device_manufacturer, "kesta");
    EXPECT_EQ(info.second.device_model, "sundal");
    EXPECT_EQ(info.second.system_version, "1.0.0");
    EXPECT_EQ(info.second.serial_number, "SN-0001");
    EXPECT_EQ(info.second.platform, "sundal");
    EXPECT_EQ(info.second.home_dir, "/home/root/ovk");
    EXPECT_EQ(info.second.reader_connection, "127.0.0.1");
    sim().fault(R"("match": "read_device_info", "kind": "result", "result": 3, "failure": {"code": 10})");
    const auto failed = serial->hwInfo();
    EXPECT_FALSE(failed.first);
    EXPECT_EQ(failed.second.system_version, "");
    EXPECT_EQ(failed.second.device_manufacturer, "kesta");
    EXPECT_EQ(failed.second.reader_connection, sim().ptyPath());

    // The buzzer: no volume, no files; the repeat-pay sound is the error tune.
    sim().commands();
    const auto player = serial->soundPlayer();
    EXPECT_EQ(player->setMasterVolume(70), (std::pair<bool, std::uint16_t>{true, 70}));
    EXPECT_FALSE(player->playSoundAsync("beep.mp3"));
    EXPECT_FALSE(player->stopPlaySoundAsync());
    EXPECT_TRUE(player->playSound(SoundRepeatPay{}));
    EXPECT_TRUE(player->playSound(SoundOk{"coffee"}));
    EXPECT_EQ(sim().commands(), (std::vector<std::string>{"make_sound", "make_sound"}));
    const auto state = sim().state();
    ASSERT_EQ(state["tunes"].Size(), 4u);  // the payment's, the shared link's, then these two
    EXPECT_EQ(state["tunes"][2].Size(), 3u);
    EXPECT_EQ(state["tunes"][3].Size(), 1u);

    // Reboot and clock go to the host's shell.
    zu::utilkit::RecordingShell shell;
    EXPECT_TRUE(tcp->rebootSystem());
    std::pair<bool, std::uint64_t> clock;
    {
        zu::testing::EastOfUtc zone;
        clock = tcp->setDateTime(1700000000);
    }
    EXPECT_TRUE(clock.first);
    // The local clock's reading taken as UTC: now plus the zone's 5 hours.
    EXPECT_NEAR(static_cast<double>(clock.second), static_cast<double>(std::time(nullptr) + 5 * 3600), 5.0);
    shell.setResult(256);
    EXPECT_FALSE(serial->rebootSystem());
    EXPECT_FALSE(serial->setDateTime(5).first);
    EXPECT_EQ(shell.commands(), (std::vector<std::string>{
                                    "( sync; sleep 10; /sbin/reboot ) & ",
                                    "systemctl stop time_serviced",
                                    "date -s @1700000000 > /dev/null 2>&1",
                                    "( sync; sleep 10; /sbin/reboot ) & ",
                                    "systemctl stop time_serviced",
                                    "date -s @5 > /dev/null 2>&1",
                                }));
}

// In autotests mode the test components stand in for the reader, GUI and
// sound; the terminal's SAM is still used unless the virtual SAM is asked for.
TEST_F(SundalPlatformTest, UsesTheTerminalsSamBesideTheTestComponents) {
    Modes modes(false, true, false);
    SundalPlatform platform(journal.ptr(), "", "127.0.0.1", static_cast<std::uint16_t>(sim().tcpPort()));
    EXPECT_FALSE(holds<::reader::SundalLiteReader>(platform.reader()));
    EXPECT_FALSE(holds<SundalGUI>(platform.gui()));
    EXPECT_FALSE(holds<SundalSoundPlayer>(platform.soundPlayer()));
    ASSERT_TRUE(holds<SundalSAM>(platform.sam()));
    const auto info = platform.hwInfo();
    EXPECT_TRUE(info.first);
    EXPECT_EQ(info.second.device_model, defaultHwInfoTexts().device_model);
    EXPECT_TRUE(sim().records().empty());  // no reboot, no start-up
    EXPECT_EQ(platform.sam()->samOpen(0), 0);
    EXPECT_EQ(sim().commands(), std::vector<std::string>{"power_on_card"});
}

// The virtual SAM alone leaves out only the terminal's SAM: the link, the
// terminal's reader, GUI and buzzer are made as without it.
TEST_F(SundalPlatformTest, WithTheVirtualSamAloneMakesTheTerminalsOtherComponents) {
    Modes modes(false, false, true);
    SundalPlatform platform(journal.ptr(), "", "127.0.0.1", static_cast<std::uint16_t>(sim().tcpPort()));
    EXPECT_EQ(platform.connection(), "127.0.0.1");
    EXPECT_TRUE(holds<::reader::SundalLiteReader>(platform.reader()));
    EXPECT_TRUE(holds<SundalGUI>(platform.gui()));
    EXPECT_TRUE(holds<SundalSoundPlayer>(platform.soundPlayer()));
    EXPECT_FALSE(holds<SundalSAM>(platform.sam()));
    EXPECT_EQ(rebootsSeen(), 1);
}

TEST_F(SundalPlatformTest, OpensNoLinkWithTheVirtualSam) {
    Modes modes(false, true, true);
    SundalPlatform platform(journal.ptr(), "", "", 0);
    EXPECT_EQ(platform.connection(), "");
    EXPECT_FALSE(holds<SundalSAM>(platform.sam()));
    EXPECT_TRUE(platform.sam());
    EXPECT_EQ(sim().state()["connections"].GetInt(), 0);
}

}  // namespace
}  // namespace tq
}  // namespace zu
