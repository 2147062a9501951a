#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zu/reader/abstract_reader.h>

#include <zu/utilkit/system.h>

#include "autotests_gui.h"
#include "autotests_reader.h"
#include "autotests_sam.h"
#include "autotests_sound_player.h"
#include "line_kind.h"
#include "test_journal.h"
#include "test_mode_platform.h"

using zu::tq::AutotestsSAM;
using zu::tq::testing::TestJournal;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Starts from a non-empty answer so a leftover byte would show in the comparison.
Bytes run(AutotestsSAM& sam, const Bytes& command) {
    Bytes answer = {0xEE};  // emptied by every call
    // Slot 0 throughout; the call's code is 0 even for unknown commands, the status word at the
    // answer's end carries the outcome.
    EXPECT_EQ(sam.samWriteRead(0, command, answer), 0);
    return answer;
}

TEST(AutotestsSam, AnswersByHeader) {
    AutotestsSAM sam;
    const Bytes readBinary = {0x00, 0xB0, 0x81, 0x05};
    EXPECT_EQ(run(sam, readBinary), (Bytes{0x90, 0x00}));  // no identifier before opening
    EXPECT_EQ(sam.samOpen(1), 0);
    // Once opened, READ BINARY returns the identifier followed by 90 00.
    EXPECT_EQ(run(sam, readBinary), (Bytes{'T', '0', '0', '0', '8', '3', '8', 0x90, 0x00}));
    EXPECT_EQ(run(sam, {0x00, 0x20, 0x00, 0x80, 0x02, 0x31, 0x32}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(run(sam, {0x00, 0xA4, 0x04, 0x00}), (Bytes{0x90, 0x00}));
    // INS C0 has no scripted answer, so it gets 6D 00, instruction not supported.
    EXPECT_EQ(run(sam, {0x00, 0xC0, 0x00, 0x00}), (Bytes{0x6D, 0x00}));
    // All four header bytes count: a VERIFY with another P2 is unknown.
    EXPECT_EQ(run(sam, {0x00, 0x20, 0x00, 0x81}), (Bytes{0x6D, 0x00}));
    EXPECT_EQ(sam.samGetCardSlotCount(), 1);
}

// Commands shorter than their header or than their Lc, each in a buffer of
// exactly its size, so the sanitizer catches any read outside.
TEST(AutotestsSam, NeverReadsOutsideTheCommand) {
    AutotestsSAM sam;
    ASSERT_EQ(sam.samOpen(0), 0);
    // An encipher command: class 80, INS 7A, P1 01, P2 02, Lc 8, then eight data bytes, 13 bytes
    // in all.
    const Bytes full = {0x80, 0x7A, 0x01, 0x02, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        const Bytes answer = run(sam, prefix);
        // Below four bytes there is no full header, so the command is unknown; from four on the
        // answer is always one 8-byte block plus the status word.
        if (n < 4)
            EXPECT_EQ(answer, (Bytes{0x6D, 0x00}));
        else
            EXPECT_EQ(answer.size(), 10u);
    }
    // Lc above what follows: only the bytes present are used (zero-padded).
    const Bytes overLong = {0x80, 0x7A, 0x01, 0x02, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(run(sam, overLong), run(sam, full));
}

TEST(AutotestsSam, EnciphersWithTwoKeyTripleDesAndDecipherRestores) {
    // With K1 = K2 two-key triple DES is single DES: the classic
    // "Now is t" vector under 0123456789ABCDEF gives 3FA40E8A984D4815.
    AutotestsSAM known("0123456789ABCDEF0123456789ABCDEF");
    ASSERT_EQ(known.samOpen(0), 0);
    EXPECT_EQ(run(known, {0x80, 0x7A, 0x01, 0x02, 0x08, 0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74}),
              (Bytes{0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15, 0x90, 0x00}));

    AutotestsSAM sam;
    ASSERT_EQ(sam.samOpen(0), 0);
    const Bytes block = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    Bytes encipher = {0x80, 0x7A, 0x01, 0x02, 0x08};
    encipher.insert(encipher.end(), block.begin(), block.end());
    const Bytes cipher = run(sam, encipher);
    ASSERT_EQ(cipher.size(), 10u);
    // The ciphertext must differ from the plaintext, so a pass-through would fail here.
    EXPECT_NE(Bytes(cipher.begin(), cipher.begin() + 8), block);
    // P1 02 selects deciphering; the same Lc of 8 carries the first eight cipher bytes.
    Bytes decipher = {0x80, 0x7A, 0x02, 0x02, 0x08};
    decipher.insert(decipher.end(), cipher.begin(), cipher.begin() + 8);
    Bytes plain = block;
    plain.push_back(0x90);
    plain.push_back(0x00);
    EXPECT_EQ(run(sam, decipher), plain);

    // Short data is zero-padded to one block.
    EXPECT_EQ(run(sam, {0x80, 0x7A, 0x01, 0x02, 0x02, 0x10, 0x20}),
              run(sam, {0x80, 0x7A, 0x01, 0x02, 0x08, 0x10, 0x20, 0, 0, 0, 0, 0, 0}));
    // Longer data: the first block alone, in both directions.
    EXPECT_EQ(run(sam, {0x80, 0x7A, 0x01, 0x02, 0x10, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 9, 10, 11, 12,
                        13, 14, 15, 16}),
              cipher);
    Bytes longDecipher = decipher;
    // Byte 4 is Lc: 0x10 announces 16 bytes, and only the first block is deciphered, so the
    // appended block leaves the result unchanged.
    longDecipher[4] = 0x10;
    longDecipher.insert(longDecipher.end(), block.begin(), block.end());
    EXPECT_EQ(run(sam, longDecipher), plain);
}

TEST(AutotestsSam, RefusesCipherWithoutAKey) {
    AutotestsSAM sam;
    // No samOpen means no key is loaded, and the cipher command is refused with 69 85.
    EXPECT_EQ(run(sam, {0x80, 0x7A, 0x01, 0x02, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}), (Bytes{0x69, 0x85}));
    AutotestsSAM broken("not hexadecimal at all, no...");
    // A key that is not hex makes opening fail with code 4.
    EXPECT_EQ(broken.samOpen(0), 4);
}

TEST(AutotestsSoundPlayers, ReportSuccessAndTheRequestedVolume) {
    zu::tq::AutotestsSoundPlayer a;
    zu::tq::FakeSoundPlayer f;
    // Both players are driven through the base interface, so the same checks hold for each.
    for (zu::tq::AbstractSoundPlayer* p : {static_cast<zu::tq::AbstractSoundPlayer*>(&a),
                                            static_cast<zu::tq::AbstractSoundPlayer*>(&f)}) {
        EXPECT_EQ(p->setMasterVolume(30), std::make_pair(true, std::uint16_t{30}));
        EXPECT_TRUE(p->playSound(zu::tq::SoundRepeatPay()));
        EXPECT_TRUE(p->playSoundAsync("x.mp3"));
        EXPECT_TRUE(p->stopPlaySoundAsync());
    }
}

TEST(AutotestsGui, AnswersYesAndNoInput) {
    zu::tq::AutotestsGUI gui;
    EXPECT_TRUE(gui.setGuiStateWaitingConnection());
    // The GUI stub accepts every yes/no dialog whatever its arguments.
    EXPECT_TRUE(gui.showYesNoDialog("q", zu::ui::LedState::red, false, 10, 1, ""));
    const auto input = gui.showInputDialog(10, "m", "");
    EXPECT_FALSE(input.accepted);
    EXPECT_EQ(input.text, "");
    // which() of 0 means the event variant holds its first alternative.
    EXPECT_EQ(gui.getGuiState().event.which(), 0);
}

// The main loop's step: about 100 ms, so start-up's loop turns ten times a
// second, neither spinning nor stalling.
TEST(AutotestsGui, ProcessEventsReturnsAfterAboutATenthOfASecond) {
    zu::tq::AutotestsGUI gui;
    // No step ends early. A busy machine may stretch any one of them, but a
    // stalling step never comes in quick: the quickest of a few tries must.
    auto quickest = std::chrono::steady_clock::duration::max();
    // At least three tries, and up to twenty while none has yet come in under 600 ms.
    for (int i = 0; i < 3 || (i < 20 && quickest >= std::chrono::milliseconds(600)); ++i) {
        const auto start = std::chrono::steady_clock::now();
        gui.processEvents();
        const auto took = std::chrono::steady_clock::now() - start;
        // Every step must last at least 90 ms, 10 ms below the nominal 100.
        EXPECT_GE(took, std::chrono::milliseconds(90));
        quickest = std::min(quickest, took);
    }
    EXPECT_LT(quickest, std::chrono::milliseconds(600));
}

// ---- test mode of the platform ----

struct ModeCase {
    const char* what;
    std::vector<const char*> variables;
    // anyPlayer says the sound slot holds some player; testPlayer and silentPlayer say which of
    // the two kinds it is.
    bool reader, gui, sam, testPlayer, silentPlayer, anyPlayer;
    // The journal lines the constructor writes, in order.
    std::vector<std::string> lines;
};

class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::vector<const char*>& set) {
        // All three variables are cleared first so nothing from the outer environment or an
        // earlier case leaks in.
        for (const char* v : {"OVK_SILENCE_MODE", "OVK_AUTO_TESTS_MODE", "OVK_AUTO_TESTS_VIRTUAL_SAM"}) unsetenv(v);
        // Presence counts, not the value.
        for (const char* v : set) setenv(v, "0", 1);
    }
    ~ScopedEnvironment() {
        // Leaves the variables unset for the tests that follow.
        for (const char* v : {"OVK_SILENCE_MODE", "OVK_AUTO_TESTS_MODE", "OVK_AUTO_TESTS_VIRTUAL_SAM"}) unsetenv(v);
    }
};

TEST(TestModePlatform, FillsTheSlotsTheVariablesSelect) {
    // The virtual SAM variable fills nothing alone and only adds the SAM next to autotests mode.
    // Silence mode puts the fake player in the sound slot, even with autotests mode, and its line
    // comes after the autotests line.
    const std::vector<ModeCase> cases = {
        {"nothing", {}, false, false, false, false, false, false, {}},
        {"autotests", {"OVK_AUTO_TESTS_MODE"}, true, true, false, true, false, true, {"Autotests mode enabled!"}},
        {"autotests with virtual SAM", {"OVK_AUTO_TESTS_MODE", "OVK_AUTO_TESTS_VIRTUAL_SAM"}, true, true, true,
         true, false, true, {"Autotests mode with VIRTUAL SAM enabled!"}},
        {"virtual SAM alone", {"OVK_AUTO_TESTS_VIRTUAL_SAM"}, false, false, false, false, false, false, {}},
        {"silence and autotests", {"OVK_SILENCE_MODE", "OVK_AUTO_TESTS_MODE"}, true, true, false, false, true, true,
         {"Autotests mode enabled!", "Silence mode enabled!"}},
        {"silence", {"OVK_SILENCE_MODE"}, false, false, false, false, true, true, {"Silence mode enabled!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnvironment env(c.variables);
        TestJournal journal;
        zu::tq::TestModePlatform platform(journal.ptr());
        // Checked straight after construction, before any accessor can add lines of its own.
        EXPECT_THAT(journal.lines(), ::testing::ElementsAreArray(c.lines));
        // dynamic_pointer_cast yields null both for an empty slot and for another concrete type,
        // so each flag names exactly one kind.
        EXPECT_EQ(bool(boost::dynamic_pointer_cast<reader::AutotestsReader>(platform.reader())), c.reader);
        EXPECT_EQ(bool(boost::dynamic_pointer_cast<zu::tq::AutotestsGUI>(platform.gui())), c.gui);
        EXPECT_EQ(bool(boost::dynamic_pointer_cast<AutotestsSAM>(platform.sam())), c.sam);
        EXPECT_EQ(bool(boost::dynamic_pointer_cast<zu::tq::AutotestsSoundPlayer>(platform.soundPlayer())),
                  c.testPlayer);
        EXPECT_EQ(bool(boost::dynamic_pointer_cast<zu::tq::FakeSoundPlayer>(platform.soundPlayer())),
                  c.silentPlayer);
        EXPECT_EQ(bool(platform.soundPlayer()), c.anyPlayer);
    }
}

// With no variable set, each accessor journals its own missing part when called, in the order of
// the calls.
TEST(TestModePlatform, EmptySlotsAreJournaledByTheirAccessors) {
    ScopedEnvironment env({});
    TestJournal journal;
    zu::tq::TestModePlatform platform(journal.ptr());
    EXPECT_FALSE(platform.sam());
    EXPECT_FALSE(platform.gui());
    EXPECT_FALSE(platform.soundPlayer());
    EXPECT_FALSE(platform.reader());
    EXPECT_THAT(journal.lines(), ElementsAre("SAM not initialized!", "GUI not initialized!",
                                             "sound player not initialized!", "Reader not initialized!"));
}

// Clients ask for the parts as often as they like: with the daemon's burst
// counting in place, a run of requests for missing parts costs one line per
// part, and a run for one part hides no first line about another.
TEST(TestModePlatform, EmptySlotsAreCountedInBurstsEachPartOnItsOwn) {
    ScopedEnvironment env({});
    TestJournal journal;
    zu::tq::TestModePlatform platform(journal.ptr());
    // A one-minute window; once the platform reports missing parts through it, a part's repeats
    // within the window are counted rather than written.
    zu::RepeatedLines lines(journal.ptr(), std::chrono::minutes(1));
    platform.countMissingPartsIn(lines);
    // 100 calls for the SAM alone first, before any other part is asked for.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(platform.sam());
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(platform.gui());
        EXPECT_FALSE(platform.soundPlayer());
        EXPECT_FALSE(platform.reader());
        EXPECT_FALSE(platform.sam());
    }
    // While the window is open only each part's first line reaches the journal.
    EXPECT_THAT(journal.lines(), ElementsAre("SAM not initialized!", "GUI not initialized!",
                                             "sound player not initialized!", "Reader not initialized!"));
    // Stopping writes one summary per part: the SAM had 100 + 100 = 200 calls, so 199 repeats;
    // every other part had 100 calls, so 99.
    lines.stop();
    const auto all = journal.lines();
    // Four first lines plus four summaries; the summaries come in no fixed order.
    ASSERT_EQ(all.size(), 8u);
    EXPECT_THAT(std::vector<std::string>(all.begin() + 4, all.end()),
                ::testing::UnorderedElementsAre("repeated 199 times within 60000 ms, the last: SAM not initialized!",
                                                "repeated 99 times within 60000 ms, the last: GUI not initialized!",
                                                "repeated 99 times within 60000 ms, the last: sound player not "
                                                "initialized!",
                                                "repeated 99 times within 60000 ms, the last: Reader not initialized!"));
}

TEST(TestModePlatform, ReportsTheAutotestsHardwareAndRunsCommandsThroughTheShellRunner) {
    ScopedEnvironment env({"OVK_AUTO_TESTS_MODE"});
    TestJournal journal;
    zu::tq::TestModePlatform platform(journal.ptr());
    // The flag half is the autotests mode, set here by the variable.
    const auto info = platform.hwInfo();
    EXPECT_TRUE(info.first);
    EXPECT_EQ(info.second.device_manufacturer, "ZU");
    EXPECT_EQ(info.second.device_model, "autotests");
    EXPECT_EQ(info.second.system_version, "unknown");
    EXPECT_EQ(info.second.serial_number, "unknown");
    EXPECT_EQ(info.second.platform, "");
    EXPECT_EQ(info.second.home_dir, "/home/root/ovk");
    EXPECT_EQ(info.second.reader_connection, "");

    // Records each command line the platform runs and returns the result last set on it, success
    // until then.
    zu::utilkit::RecordingShell shell;
    EXPECT_TRUE(platform.rebootSystem());
    // Only a lower bound is checked for the returned time.
    const auto set = platform.setDateTime(1700000000);
    EXPECT_TRUE(set.first);
    EXPECT_GT(set.second, 1600000000u);
    // 256 is a wait status with exit code 1, which rebootSystem reports as failure.
    shell.setResult(256);
    EXPECT_FALSE(platform.rebootSystem());
    // The reboot line runs in the background after a sync and a ten-second sleep; the clock is set
    // from the given seconds with the output discarded.
    EXPECT_THAT(shell.commands(), ElementsAre("( sync; sleep 10; /sbin/reboot ) & ",
                                              "date -s @1700000000 > /dev/null 2>&1",
                                              "( sync; sleep 10; /sbin/reboot ) & "));
}

}  // namespace
