// The built-in terminal's platform: the factory, the hardware information
// from the device's files, the reboot and clock commands through the shell
// runner, and the SAM slots through the contact-card driver against
// simulated SAMs on pseudo-terminals.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <boost/optional.hpp>
#include <boost/pointer_cast.hpp>

#include <zu/tq/platform_factory.h>
#include <zu/utilkit/system.h>

#include "autotests_gui.h"
#include "autotests_reader.h"
#include "autotests_sound_player.h"
#include "belvo_kardo_platform.h"
#include "belvo_kardo_sam.h"
#include "belvo_kardo_sound.h"
#include "card_sim.h"
#include "death_test_file.h"
#include "east_of_utc.h"
#include "sundal_platform.h"
#include "test_journal.h"
#include "text_registry_access.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zu::tq::BelvoKardoDevice;
using zu::tq::BelvoKardoPlatform;
using zu::tq::testing::TestJournal;

namespace {

// Null until the global environment's SetUp runs, which happens before any test, so the SAM tests
// can insert their cards through it; the object itself is owned by SimulatedBoard.
cardsim::board_sim* board = nullptr;

// The driver reads where its lines and ports are once, on first use.
class SimulatedBoard : public ::testing::Environment {
public:
    void SetUp() override {
        // The simulated board is created once for the whole program, and its pointer is published.
        // Because the driver takes its locations only on first use, set_driver_environment must
        // run before any test builds a BelvoKardoSAM or a native platform.
        board_ = std::make_unique<cardsim::board_sim>(0);
        board = board_.get();
        board->set_driver_environment();
    }

private:
    std::unique_ptr<cardsim::board_sim> board_;
};
// Assigning the result to a namespace-scope constant registers the environment during static
// initialisation, before RUN_ALL_TESTS. gtest owns and deletes it.
const auto* const kBoard = ::testing::AddGlobalTestEnvironment(new SimulatedBoard);

// Sets only the listed mode variables, each to an empty value, after clearing all three, so
// whatever a previous test left has no effect. The destructor clears all three again rather than
// restoring earlier values.
class ScopedModes {
public:
    explicit ScopedModes(const std::vector<const char*>& set) {
        clear();
        for (const char* v : set) ::setenv(v, "", 1);
    }
    ~ScopedModes() { clear(); }

private:
    static void clear() {
        for (const char* v : {"OVK_SILENCE_MODE", "OVK_AUTO_TESTS_MODE", "OVK_AUTO_TESTS_VIRTUAL_SAM"}) ::unsetenv(v);
    }
};

const char* const kArgv[] = {"tarvi_reader"};

// Every argument except the hardware type is fixed, so each test varies only hwType and the mode
// variables.
boost::shared_ptr<zu::tq::AbstractPlatform> make(zu::FileJournalPtr journal, const std::string& hwType) {
    return zu::tq::makePlatform(1, kArgv, journal, hwType, "/dev/ttyUSB3", "", 70000, "", "", 0);
}

// The loop checks one refused type per child. "Native" differs from the accepted "native" only in
// case, so matching is case-sensitive. An exit status of -1 is seen by the parent as 255 (-1 &
// 0xFF).
TEST(PlatformFactoryDeathTest, RefusesEveryOtherHardwareTypeWithStatusMinusOne) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The child runs the test again and writes to its parent's journal.
    const zu::tq::testing::DeathTestFile file("TQD_PLATFORM_FACTORY_DEATH_TEST_JOURNAL");
    const std::string& path = file.path();
    for (const char* hwType : {"Native", "kiosk", "", "Sundal"}) {
        SCOPED_TRACE(hwType);
        // Removing the journal first makes sure the line read below came from this iteration's
        // child, not an earlier one.
        boost::filesystem::remove(path);
        // The journal is capped at 1 << 20 = 1048576 bytes.
        zu::FileJournal journal(path, 1 << 20);
        EXPECT_EXIT(make(&journal, hwType), ::testing::ExitedWithCode(255), "");
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        EXPECT_THAT(line, HasSubstr(std::string("unknown hw_type: ") + hwType));
        // A second getline must fail, so the refusal writes exactly one line.
        EXPECT_FALSE(std::getline(in, line));
    }
}

TEST(PlatformFactory, NativeIsTheBuiltInTerminalWithTheComponentsTheModesLeave) {
    struct Case {
        const char* what;
        std::vector<const char*> modes;
        bool builtInSam;
        bool virtualSam;
    };
    const std::vector<Case> cases = {
        {"autotests", {"OVK_AUTO_TESTS_MODE"}, true, false},
        {"autotests with virtual SAM", {"OVK_AUTO_TESTS_MODE", "OVK_AUTO_TESTS_VIRTUAL_SAM"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedModes modes(c.modes);
        TestJournal journal;
        const auto platform = make(journal.ptr(), "native");
        ASSERT_TRUE(boost::dynamic_pointer_cast<BelvoKardoPlatform>(platform));
        EXPECT_EQ(bool(boost::dynamic_pointer_cast<zu::tq::BelvoKardoSAM>(platform->sam())), c.builtInSam);
        // A virtual SAM is a SAM present that is not the built-in one. In the second case sam() is
        // set but the cast fails, so this gives true.
        EXPECT_EQ(bool(platform->sam()) && !c.builtInSam, c.virtualSam);
        // The test components, none of the terminal's own.
        EXPECT_TRUE(boost::dynamic_pointer_cast<::reader::AutotestsReader>(platform->reader()));
        EXPECT_TRUE(boost::dynamic_pointer_cast<zu::tq::AutotestsGUI>(platform->gui()));
        EXPECT_TRUE(boost::dynamic_pointer_cast<zu::tq::AutotestsSoundPlayer>(platform->soundPlayer()));
        const auto info = platform->hwInfo();
        EXPECT_TRUE(info.first);
        EXPECT_EQ(info.second.device_model, "autotests");
    }
}

// "sundal" is the external terminal's platform; with both test modes it
// opens no link, so the factory can be checked without a terminal.
TEST(PlatformFactory, SundalIsTheExternalTerminal) {
    // Both modes are set so that no link is opened and the connection string stays empty.
    ScopedModes modes({"OVK_AUTO_TESTS_MODE", "OVK_AUTO_TESTS_VIRTUAL_SAM"});
    TestJournal journal;
    const auto platform = zu::tq::makePlatform(1, kArgv, journal.ptr(), "sundal", "", "", 0, "", "", 0);
    ASSERT_TRUE(boost::dynamic_pointer_cast<zu::tq::SundalPlatform>(platform));
    EXPECT_EQ(boost::dynamic_pointer_cast<zu::tq::SundalPlatform>(platform)->connection(), "");
}

// A port above 65535 reaches the terminal's platform as its low 16 bits.
// In automatic-test mode without the virtual SAM the link is opened, so the
// connection arrives at the listener on those bits.
TEST(PlatformFactory, SundalTakesTheLow16BitsOfThePort) {
    ScopedModes modes({"OVK_AUTO_TESTS_MODE"});
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, and the acceptor is already listening once it is
    // constructed.
    boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::address_v4::loopback(), 0});
    const unsigned port = listener.local_endpoint().port();
    TestJournal journal;
    const auto platform =
        zu::tq::makePlatform(1, kArgv, journal.ptr(), "sundal", "", "127.0.0.1", port + 65536, "", "", 0);
    ASSERT_TRUE(boost::dynamic_pointer_cast<zu::tq::SundalPlatform>(platform));
    // The connection is already made: the accept finds it queued.
    listener.non_blocking(true);
    boost::asio::ip::tcp::socket terminal(io);
    boost::system::error_code ec;
    listener.accept(terminal, ec);
    EXPECT_FALSE(ec) << ec.message();
}

// Without the test modes every slot holds the terminal's own component;
// silence mode keeps its silent player; the virtual-SAM variable alone
// leaves the SAM slot empty.
TEST(PlatformFactory, NativeWithoutTestModesMakesTheTerminalsOwnComponents) {
    // The GUI needs its texts; loadTextRegistry returns 1 on success.
    ASSERT_EQ(zu::tq::loadTextRegistry("en", "tqd.json"), 1);  // start-up loads it before the platform
    // An empty string stands for no mode at all.
    for (const std::string mode : {"", "OVK_SILENCE_MODE", "OVK_AUTO_TESTS_VIRTUAL_SAM"}) {
        SCOPED_TRACE(mode);
        const bool silence = mode == "OVK_SILENCE_MODE";
        const bool virtualSamOnly = mode == "OVK_AUTO_TESTS_VIRTUAL_SAM";
        // The vector holds mode.c_str(), which stays valid because mode outlives the ScopedModes
        // in this loop body.
        ScopedModes modes(mode.empty() ? std::vector<const char*>{} : std::vector<const char*>{mode.c_str()});
        TestJournal journal;
        const auto platform = make(journal.ptr(), "native");
        EXPECT_TRUE(boost::dynamic_pointer_cast<zu::tq::BelvoKardoGUI>(platform->gui()));
        EXPECT_EQ(bool(platform->sam()), !virtualSamOnly);
        EXPECT_EQ(bool(boost::dynamic_pointer_cast<zu::tq::BelvoKardoSAM>(platform->sam())), !virtualSamOnly);
        EXPECT_TRUE(platform->reader());
        // In silence mode a player is still present (checked next), but it is not the terminal's
        // sound player.
        EXPECT_EQ(bool(boost::dynamic_pointer_cast<zu::tq::BelvoKardoSoundPlayer>(platform->soundPlayer())),
                  !silence);
        EXPECT_TRUE(platform->soundPlayer());
        EXPECT_EQ(platform->hwInfo().second.device_model, "KARDO");
    }
}

struct DeviceFolder {
    boost::filesystem::path path =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kardo-%%%%-%%%%");
    DeviceFolder() { boost::filesystem::create_directories(path); }
    ~DeviceFolder() {
        boost::system::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        boost::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name, const std::string& text) const {
        const std::string p = (path / name).string();
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(p) << text;
        return p;
    }
};

TEST(BelvoKardoPlatform, ReadsItsHardwareInformationFromTheDevice) {
    DeviceFolder folder;
    struct Case {
        const char* what;
        bool files;
        const char* user;
        const char* version;
        const char* serial;
        const char* home;
    };
    const std::vector<Case> cases = {
        {"files and the device user", true, "user", "4.2.1", "SN0042", "/data/usr/home/ovk"},
        {"no files, root", false, "root", "", "", "/mnt/data/ovk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BelvoKardoDevice device;
        // The file text "  4.2.1 (kardo)\n" is expected back as "4.2.1": the surrounding blanks,
        // the parenthesised suffix and the newline are dropped. Without files, both paths name
        // files that do not exist, and both values come out empty.
        device.distroVersionFile = c.files ? folder.file("distro-version", "  4.2.1 (kardo)\n") : "/nonexistent/dv";
        device.serialNumberFile = c.files ? folder.file("sn", "SN0042\n") : (folder.path / "empty").string();
        const std::string user = c.user;
        // The home directory follows the user: "user" gives /data/usr/home/ovk and "root" gives
        // /mnt/data/ovk.
        device.effectiveUser = [user] { return user; };
        const zu::tq::HwInfo info = zu::tq::deviceHwInfo(device);
        EXPECT_EQ(info.device_manufacturer, "bElvo");
        EXPECT_EQ(info.device_model, "KARDO");
        EXPECT_EQ(info.system_version, c.version);
        EXPECT_EQ(info.serial_number, c.serial);
        EXPECT_EQ(info.platform, "kardo");
        EXPECT_EQ(info.home_dir, c.home);
        EXPECT_EQ(info.reader_connection, "");
    }
}

using zu::testing::EastOfUtc;

TEST(BelvoKardoPlatform, RebootsAndSetsTheClockThroughTheShellRunner) {
    ScopedModes modes({"OVK_AUTO_TESTS_MODE", "OVK_AUTO_TESTS_VIRTUAL_SAM"});
    EastOfUtc zone;
    // Only the name "user" itself takes timedatectl: not one that starts with it.
    for (const std::string user : {"user", "root", "username"}) {
        SCOPED_TRACE(user);
        BelvoKardoDevice device;
        device.effectiveUser = [user] { return user; };
        // A null journal pointer is passed; the platform is built straight from the device,
        // bypassing the factory.
        BelvoKardoPlatform platform(zu::FileJournalPtr(), 1, kArgv, device);
        // While this object lives, shell commands are recorded instead of run, and each returns
        // the status set by setResult.
        zu::utilkit::RecordingShell shell;
        EXPECT_TRUE(platform.rebootSystem());
        const auto set = platform.setDateTime(1700000000);
        EXPECT_TRUE(set.first);
        // The local clock's reading taken as UTC: now plus the zone's 5 hours.
        EXPECT_NEAR(static_cast<double>(set.second), static_cast<double>(std::time(nullptr) + 5 * 3600), 5.0);
        // Status 256 is a shell exit code of 1 (256 >> 8), which setDateTime reports as a failure
        // in first.
        shell.setResult(256);
        EXPECT_FALSE(platform.setDateTime(1).first);
        const std::string clock = user == "user" ? "timedatectl set-time @" : "date -s @";
        // The reboot runs in the background (the trailing "& "), so rebootSystem returns without
        // waiting out the sync and the 10-second sleep.
        EXPECT_THAT(shell.commands(), ElementsAre("( sync; sleep 10; sudo /sbin/reboot ) & ",
                                                  clock + "1700000000 > /dev/null 2>&1",
                                                  clock + "1 > /dev/null 2>&1"));
    }
}

TEST(BelvoKardoSAM, ReachesTheDriversSamSlotsOneAndTwo) {
    cardsim::card first;
    first.cold_atr = cardsim::hex("3B E0 00 00 40 01");
    // Each card's script expects one command and replies with it. The reply's first byte echoes
    // the command's INS (0xCA, 0x84), and the answer the SAM returns is what follows that byte.
    first.script = {cardsim::expect("80 CA 00 00 02"), cardsim::send("CA 11 11 90 00")};
    cardsim::card second;
    second.cold_atr = cardsim::hex("3B 60 00 00");
    second.script = {cardsim::expect("00 84 00 00 08"), cardsim::send("84 01 02 03 04 05 06 07 08 90 00")};
    // Driver slots 1 and 2 appear to the SAM as slots 0 and 1.
    board->insert(1, first);
    board->insert(2, second);

    zu::tq::BelvoKardoSAM sam;
    EXPECT_EQ(sam.samGetCardSlotCount(), 2);
    std::vector<std::uint8_t> answer = {0xEE};
    // Slot 2 is one past the last slot and -1 is below the first; both are refused with status 1.
    for (int slot : {2, -1}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(sam.samWriteRead(slot, {0x80, 0xCA, 0x00, 0x00, 0x02}, answer), 1);
    }
    EXPECT_EQ(answer, std::vector<std::uint8_t>{0xEE});  // refused before anything was touched

    // Opening a slot cold-resets its card once, as the reset counts at the end confirm.
    ASSERT_EQ(sam.samOpen(0), 0);
    ASSERT_EQ(sam.samOpen(1), 0);
    ASSERT_EQ(sam.samWriteRead(0, {0x80, 0xCA, 0x00, 0x00, 0x02}, answer), 0);
    EXPECT_EQ(answer, cardsim::hex("11 11 90 00"));
    ASSERT_EQ(sam.samWriteRead(1, {0x00, 0x84, 0x00, 0x00, 0x08}, answer), 0);
    EXPECT_EQ(answer, cardsim::hex("01 02 03 04 05 06 07 08 90 00"));
    sam.samClose(0);
    sam.samClose(1);
    // No failures means every command matched its card's script in order.
    EXPECT_TRUE(board->failures().empty()) << ::testing::PrintToString(board->failures());
    EXPECT_EQ(board->resets(1), 1);
    EXPECT_EQ(board->resets(2), 1);
}

TEST(BelvoKardoSAM, AnEmptySlotDoesNotOpen) {
    // A card with no cold ATR gives no answer to reset, so opening its slot fails with status 3.
    board->insert(2, cardsim::card{});  // no answer to reset: no SAM
    zu::tq::BelvoKardoSAM sam;
    EXPECT_EQ(sam.samOpen(1), 3);
    std::vector<std::uint8_t> answer = {0xEE};
    EXPECT_EQ(sam.samWriteRead(1, {0x00, 0x84, 0x00, 0x00, 0x08}, answer), 3);
    EXPECT_TRUE(answer.empty());  // a previous answer does not survive a failed exchange
    // The slot is closed even though it never opened.
    sam.samClose(1);
}

}  // namespace
