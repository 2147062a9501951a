// The daemon on the external vending terminal's platform, end to end, with
// the terminal simulator on TCP and on a pseudo-terminal: hosts on the
// client library, the independent Python peer and the demo host drive it,
// and the simulator records the screens, LEDs, tunes and SAM commands the
// daemon sent. Every shell command is journaled, not run.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zu/sundal_sim/simulator.h>
#include <zu/tqc/tarvi_reader_client.h>

#include "connected_client.h"
#include "daemon_process.h"
#include "e2e_paths.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using zu::sundal_sim::Simulator;
using zu::tq::testing::DaemonProcess;
using zu::tq::testing::DaemonSetup;
using zu::tq::testing::runCommand;

namespace {

// Joins the folder named by ZU_SOURCE_DIR with a relative path, so "daemon/core/tests/e2e" becomes
// "<ZU_SOURCE_DIR>/daemon/core/tests/e2e"; the Python peer's script and its helper folder are
// found this way.
std::string source(const std::string& relative) { return std::string(std::getenv("ZU_SOURCE_DIR")) + "/" + relative; }

// The daemon on the terminal: on its TCP port, or on its serial line (named
// by the older option, which wins over its twin).
DaemonSetup sundalSetup(const Simulator& terminal, bool serial) {
    DaemonSetup setup;
    // With this variable set, the daemon journals each shell command as "dry run, not executed:
    // ..." instead of running it; the date and reboot checks near the end of the first test read
    // those journal lines.
    setup.environment = {"TQD_DRY_RUN_SHELL=1"};
    setup.arguments = {"--hw_type", "sundal", "--lang", "en"};
    if (serial) {
        setup.arguments.insert(setup.arguments.end(),
                               {"--sundal_serial", terminal.ptyPath(), "--reader_serial", "/dev/no-such-tty"});
    } else {
        // The loopback address given here is what getHwInfo later reports as the reader
        // connection.
        setup.arguments.insert(setup.arguments.end(), {"--reader_ip_addr", "127.0.0.1", "--reader_tcp_port",
                                                       std::to_string(terminal.tcpPort())});
    }
    return setup;
}

// Keeps one module's records, each as "command fields". records() hands over only what was
// gathered since its previous call, which is why the test also calls it just to drop what it does
// not check.
std::vector<std::string> commandsOf(Simulator& terminal, int module) {
    std::vector<std::string> out;
    for (const auto& r : terminal.records())
        if (r.module == module) out.push_back(r.command + " " + r.text());
    return out;
}

TEST(SundalEndToEnd, AnswersEveryRequestThroughTheTerminal) {
    Simulator terminal;
    // The token is what the simulator presents when a card is waited for. Value block 4, holding
    // 1000, is what the debit of 1 and the backup below work on.
    terminal.set(R"("token": {"type": 3, "id": "04A1B2C3"}, "mifare_value": {"block": 4, "value": 1000})");
    DaemonProcess daemon(TQD_PROGRAM, sundalSetup(terminal, false));
    ASSERT_TRUE(daemon.running());
    auto client = zu::tq::testing::connectedClient(daemon.port());
    auto& c = *client;

    // Start-up: the terminal was rebooted, waited for and asked for its
    // information before the daemon served.
    std::vector<std::string> startup;
    // Every command sent during start-up, in order. Reading them also takes them, so the later
    // lists hold only later commands.
    for (const auto& r : terminal.records()) startup.push_back(r.command);
    ASSERT_GE(startup.size(), 4u);
    EXPECT_EQ(startup[0], "reboot_device");

    const auto hw = c.getHwInfo();
    EXPECT_TRUE(hw.first);
    EXPECT_EQ(hw.second.device_model, "sundal");
    EXPECT_EQ(hw.second.reader_connection, "127.0.0.1");

    const auto card = c.waitCard(500);
    ASSERT_EQ(card.first, 1);
    EXPECT_EQ(card.second->cardType, 0x88);
    EXPECT_EQ(card.second->cardId, (zu::tqc::Bytes{0x04, 0xA1, 0xB2, 0xC3}));
    const boost::array<std::uint8_t, 6> key = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    EXPECT_EQ(c.mifAuth(4, zuMifareKeyA, key), 1);
    boost::array<std::uint8_t, 16> data;
    data.fill(0x42);
    EXPECT_EQ(c.mifWriteBlock(6, data), 1);
    // Reading back block 6 must return the 16 bytes of 0x42 just written.
    EXPECT_EQ(c.mifReadBlock(6).second, data);
    EXPECT_EQ(c.mifDebit(4, 1), 1);
    EXPECT_EQ(c.mifBackup(4, 5), 1);
    // Block 5 is read, not block 4, so the expected byte shows that the debited value reached the
    // block mifBackup wrote.
    EXPECT_EQ(c.mifReadBlock(5).second[0], 0xE7);  // 1000 - 1 = 0x3E7
    EXPECT_FALSE(c.exchangeApduSessionIntro());  // a MIFARE card has no ISO 14443-4 session
    // Each group of calls ends with a check that the daemon still runs: after it has
    // ended, every call would wait out its limit.
    ASSERT_TRUE(daemon.alive()) << "the daemon ended; every later call would wait out its limit";

    // With token type 1 the simulator presents a card on which the payment and the APDU session
    // below succeed, unlike the card above.
    terminal.set(R"("token": {"type": 1, "id": "04A1B2C3"})");
    EXPECT_EQ(c.mpsInit("T0000001"), 1);
    const auto pay = c.mpsMakeTransaction({0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x02, 0x50, 0x9C, 0x01, 0x00,
                                           0x5F, 0x2A, 0x02, 0x06, 0x43, 0x9A, 0x03, 0x26, 0x12, 0x14, 0x9F, 0x21,
                                           0x03, 0x10, 0x00, 0x00});
    EXPECT_EQ(std::get<0>(pay), 1);
    EXPECT_EQ(std::get<1>(pay), 0);
    EXPECT_EQ(std::get<2>(pay), (zu::tqc::Bytes{0x9F, 0x27, 0x01, 0x80, 0x9F, 0x35, 0x01, 0x25, 0x9F, 0x03, 0x06,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(c.exchangeApduSessionIntro());
    EXPECT_EQ(c.exchangeApdu({0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}),
              std::make_pair(std::int32_t{1}, zu::tqc::Bytes{0x6D, 0x00}));
    c.exchangeApduSessionOutro();
    c.deactivateField();
    // Drops the payment and APDU commands, so the SAM and GUI lists below start empty.
    terminal.records();
    ASSERT_TRUE(daemon.alive()) << "the daemon ended; every later call would wait out its limit";

    // Slot numbers on the terminal are one higher than the client's: samOpen(4) is expected to
    // send power_on_card with "slot":5.
    EXPECT_EQ(c.samGetCardSlotCount(), 5);
    EXPECT_EQ(c.samOpen(4), 0);
    EXPECT_EQ(c.samWriteRead(4, {0x00, 0xB0, 0x81, 0x05}).second, (zu::tqc::Bytes{0x90, 0x00}));
    c.samClose(4);
    EXPECT_EQ(commandsOf(terminal, 2), (std::vector<std::string>{R"(power_on_card {"slot":5})",
                                                                 R"(transmit_apdu {"slot":5,"apdu":"00B08105"})",
                                                                 R"(power_off_card {"slot":5})"}));
    ASSERT_TRUE(daemon.alive()) << "the daemon ended; every later call would wait out its limit";

    EXPECT_TRUE(c.setGuiStateWaitCard(true, "Card info", true, "SBP", "", "main", zu::tq::QrCodeScreenCoord{}));
    EXPECT_TRUE(c.setGuiStatePaymentSuccess());
    EXPECT_TRUE(c.setGuiStateTextWithSingleButton("Take your coffee", "OK", zu::ui::LedState::green, "x"));
    EXPECT_TRUE(c.showGuiColoredMessage("Thank you", zu::ui::LedState::red, 10, 5, "x"));
    // The touch queue is used in order. The yes/no dialog draws and polls id 0, which is no
    // answer. It draws again and polls id 2, which is yes. The input dialog then takes "42".
    terminal.set(R"("touches": [{"id": 0}, {"id": 2}], "entered_text": "42")");
    EXPECT_TRUE(c.showYesNoDialog("Pay 2.50?", zu::ui::LedState::blue, false, 5000, 0, "x"));
    EXPECT_EQ(c.showInputDialog(1700, "Table?", "x"), std::make_pair(true, std::string("42")));
    ASSERT_TRUE(daemon.alive()) << "the daemon ended; every later call would wait out its limit";
    // A fresh queue for the one poll getGuiState makes; id 1 is expected to come back as event
    // index 2.
    terminal.set(R"("touches": [{"id": 1}])");
    const auto touched = c.getGuiState();
    EXPECT_TRUE(touched.first);
    EXPECT_EQ(touched.second.event.which(), 2);  // the SBP button
    std::vector<std::string> gui;
    for (const auto& r : terminal.records()) gui.push_back(r.command);
    EXPECT_EQ(gui, (std::vector<std::string>{
                       "set_leds_state", "show_screen",                                  // wait card
                       "set_leds_state", "show_screen", "make_sound",                    // payment success
                       "set_leds_state", "show_screen",                                  // text and button
                       "set_leds_state", "make_sound", "show_screen",                    // coloured message
                       "show_screen", "poll_touchscreen", "show_screen", "poll_touchscreen",  // yes/no
                       "input_dialog", "poll_touchscreen"}));

    // The other screens, one request each; a picture the terminal lacks
    // falls back to the locale's text.
    terminal.set(R"("missing_pictures": ["cas_blocked.bmp"])");
    EXPECT_TRUE(c.setGuiStatePaymentError());
    EXPECT_TRUE(c.setGuiStateCasBlocked());
    EXPECT_TRUE(c.setGuiStateTextWithoutButton("Out of order", zu::ui::LedState::none, "x"));
    EXPECT_TRUE(c.setGuiStateQrCodeWithSingleButton("Scan to pay", "https://pay.example/7", "Cancel", "x"));
    ASSERT_TRUE(daemon.alive()) << "the daemon ended; every later call would wait out its limit";
    std::vector<std::string> screens;
    for (const auto& r : terminal.records())
        if (r.command == "show_screen") screens.push_back(r.text());
    // Four calls give five screens. The CAS-blocked screen is drawn twice: first with its missing
    // picture, then with the text "Till blocked". Indexes 1 and 2 both belong to it.
    ASSERT_EQ(screens.size(), 5u);
    EXPECT_THAT(screens[0], HasSubstr(R"("name":"payment_error.bmp")"));
    EXPECT_THAT(screens[1], HasSubstr(R"("name":"cas_blocked.bmp")"));
    EXPECT_THAT(screens[2], HasSubstr(R"("text":"Till blocked")"));
    EXPECT_THAT(screens[3], HasSubstr(R"("text":"Out of order")"));
    EXPECT_THAT(screens[4], HasSubstr(R"("text":"https://pay.example/7")"));
    EXPECT_THAT(screens[4], HasSubstr(R"("text":"Cancel","font":0)"));
    EXPECT_FALSE(c.stopPlaySoundAsync());
    // Takes the records, so the sound part starts from what it sends.
    terminal.records();

    // The volume asked for must be reported back as set.
    EXPECT_EQ(c.setMasterVolume(30), std::make_pair(true, std::uint16_t{30}));
    EXPECT_TRUE(c.playSound(zu::tq::SoundError{"12"}));
    EXPECT_FALSE(c.playSoundAsync("tune.mp3"));
    const auto state = terminal.state();
    // Payment success, the red message, payment error, and this one.
    EXPECT_EQ(state["tunes"].Size(), 4u);

    // Setting the time goes through shell commands. Under the dry run they only reach the journal,
    // where the loop below looks for them.
    EXPECT_TRUE(c.setSystemDateTime(1700000000).has_value());
    EXPECT_TRUE(c.rebootSystem());
    // The daemon still runs after rebootSystem because the reboot command was only journaled.
    EXPECT_TRUE(daemon.alive());
    const auto journal = daemon.journalLines();
    for (const char* command : {"dry run, not executed: systemctl stop time_serviced",
                                "dry run, not executed: date -s @1700000000 > /dev/null 2>&1",
                                "dry run, not executed: ( sync; sleep 10; /sbin/reboot ) & "})
        EXPECT_THAT(journal, Contains(HasSubstr(command))) << command;
    // Closes this host's connection before the Python peer connects to the same daemon.
    client.reset();

    // The independent Python peer on the same daemon.
    std::string output;
    // The script gets the daemon's port, the Python library folder, the core end-to-end folder and
    // the simulator's control port. Its stderr is merged into output, so a failure prints
    // everything.
    const int status = runCommand("/usr/bin/python3 " + source("daemon/platforms/tests/e2e/tq_python_sundal_client.py") +
                                      " " + std::to_string(daemon.port()) + " " + std::string(TQ_PYTHON_DIR) + " " +
                                      source("daemon/core/tests/e2e") + " " + std::to_string(terminal.controlPort()) +
                                      " 2>&1",
                                  output);
    EXPECT_EQ(status, 0) << output;
    // A zero exit alone is not enough: any "FAIL" the script printed also fails the test.
    EXPECT_THAT(output, ::testing::Not(HasSubstr("FAIL")));
}

// The demo host's payment, on the serial line.
TEST(SundalEndToEnd, TheDemoHostPaysOverTheSerialLine) {
    Simulator terminal;
    terminal.set(R"("token": {"type": 2, "id": "04A1B2C3"})");
    // The same terminal, reached over its pseudo-terminal instead of TCP.
    DaemonProcess daemon(TQD_PROGRAM, sundalSetup(terminal, true));
    ASSERT_TRUE(daemon.running());
    std::string output;
    // The demo host runs one payment against the daemon's port and prints its result, which the
    // checks below look for.
    const int status = runCommand(std::string(TQD_DEMO_HOST) + " 127.0.0.1 " + std::to_string(daemon.port()) + " pay",
                                  output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("APPROVED (EMV status 0)"));
    EXPECT_THAT(output, HasSubstr("kesta sundal"));
    std::vector<std::string> sent;
    for (const auto& r : terminal.records()) sent.push_back(r.command);
    EXPECT_THAT(sent, Contains("perform_transaction"));
    EXPECT_THAT(sent, Contains("make_sound"));
    // Neither its sockets nor the terminal's line reach a shell command.
    EXPECT_THAT(daemon.descriptorsKeptOnExec(), ::testing::IsEmpty());
}

TEST(SundalEndToEnd, RefusesToStartWithoutALinkToTheTerminal) {
    // The process id keeps this folder apart from that of another run at the same time.
    const std::string folder = ::testing::TempDir() + "tqd-sundal-" + std::to_string(::getpid());
    std::string output;
    // Removing first makes the folder empty, even when an earlier run left it behind.
    runCommand("rm -rf " + folder + " && mkdir -p " + folder, output);
    // With the reader line empty and neither terminal option given, the daemon must stop before
    // serving. It must exit with status 255, and that one line must be its whole output.
    const int status = runCommand(
        "cd " + folder + " && " + std::string(TQD_PROGRAM) + " --hw_type sundal --reader_serial '' 2>&1", output);
    EXPECT_EQ(status, 255);
    EXPECT_EQ(output, "sundal_serial or sundal_ip_addr not specified!\n");
    runCommand("rm -rf " + folder, output);
}

}  // namespace
