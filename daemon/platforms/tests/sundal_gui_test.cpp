// The external terminal's GUI against the terminal simulator, which records
// every screen, LED, tune, dialog and touch poll as a decoded tree.
#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <zu/reader/sundal_exchanger.h>
#include <zu/utilkit/tcp_transport.h>

#include "recording_link.h"
#include "sound_folder.h"
#include "sundal_gui.h"
#include "sundal_test_support.h"
#include "text_registry_access.h"

namespace zu {
namespace tq {
namespace {

using zu::sundal_sim::Record;
using zu::testing::RecordingLink;
using zu::testing::SimulatorSuite;
using zu::testing::SoundFolder;

// Expected widget trees, as the simulator writes them (fields in number
// order, enumerations as numbers). Texts come from the English locale.
std::string line(const std::string& text) {
    // One text row as the simulator prints it. Whole strings are compared, so field order and
    // every number must match exactly.
    return R"({"text":{"text":")" + text + R"(","font":2,"vertical_alignment":3}})";
}
// The blank row that textBlock puts before and after its lines.
const std::string kSpacer = R"({"text":{"text":"","vertical_alignment":0}})";
// One row of a button: its caption, the button's background colour and its id.
std::string buttonRow(const std::string& text, int colour, int id) {
    return R"({"text":{"text":")" + text + R"(","font":0,"vertical_alignment":3,"background":{"color":)" +
           std::to_string(colour) + R"(},"id":)" + std::to_string(id) + "}}";
}
// A button is three rows with the same colour and id. The caption row sits between two rows
// holding a single space.
std::string button(const std::string& caption, int colour, int id) {
    return buttonRow(" ", colour, id) + "," + buttonRow(caption, colour, id) + "," + buttonRow(" ", colour, id);
}
// The whole show_screen body: the rows in a vertical layout over the given background, with
// foreground colour 0.
std::string screen(const std::string& rows, int colour) {
    return R"({"widget":{"vertical_layout":{"widgets":[)" + rows + R"(]}},"background":{"color":)" +
           std::to_string(colour) + R"(},"foreground":{"color":0}})";
}
// For {"Declined"} this gives spacer, the "Declined" row, spacer, inside a vertical layout of its
// own.
std::string textBlock(const std::vector<std::string>& lines) {
    std::string rows = kSpacer;
    for (const auto& l : lines) rows += "," + line(l);
    return R"({"vertical_layout":{"widgets":[)" + rows + "," + kSpacer + "]}}";
}
// The four LEDs in the simulator's field order; leds(false, false, true, false) is the red LED
// alone.
std::string leds(bool blue, bool green, bool red, bool yellow) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string(R"({"blue":)") + b(blue) + R"(,"green":)" + b(green) + R"(,"red":)" + b(red) +
           R"(,"yellow":)" + b(yellow) + "}";
}

// 0xFFFFFF is 16777215, the number the QR block below carries literally.
constexpr int kWhite = 0xFFFFFF;

class SundalGuiTest : public SimulatorSuite {
protected:
    // The English texts are loaded once for the suite; the fallback screens compare against them.
    static void SetUpTestSuite() { ASSERT_EQ(loadTextRegistry("en", "tqd.json"), 1); }

    // Each test gets its own link, exchanger and GUI on the simulator's TCP port. The answer waits
    // the link records therefore belong to that test alone.
    void SetUp() override {
        SimulatorSuite::SetUp();
        link = boost::make_shared<RecordingLink>(sim().tcpPort());
        exchanger = boost::make_shared<::reader::SundalExchanger>(link, nullptr);
        // false makes a GUI that plays tunes; the silent one below is built with true.
        gui = std::make_unique<SundalGUI>(exchanger, false, nullptr);
    }

    // The records as "command fields" texts.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const Record& r : sim().records()) out.push_back(r.command + " " + r.text());
        return out;
    }

    boost::shared_ptr<RecordingLink> link;
    boost::shared_ptr<::reader::SundalExchanger> exchanger;
    std::unique_ptr<SundalGUI> gui;
};

TEST_F(SundalGuiTest, DrawsTextScreensLineByLine) {
    // "\n" splits the text into lines. The last argument reaches no command.
    EXPECT_TRUE(gui->setGuiStateTextWithoutButton("Insert\nyour card", zu::ui::none, "ignored"));
    EXPECT_TRUE(gui->setGuiStateTextWithoutButton("Declined", zu::ui::red, ""));
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "set_leds_state " + leds(false, false, false, false),
                          "show_screen " + screen(textBlock({"Insert", "your card"}), kWhite),
                          "set_leds_state " + leds(false, false, true, false),
                          "show_screen " + screen(textBlock({"Declined"}), 0xFF0000),
                      }));

    // Fifteen lines at most; ten beside a button, whose caption is cut.
    std::string twenty;
    std::vector<std::string> lines;
    for (int i = 0; i < 20; ++i) {
        // Builds "0\n1\n...\n19" and, beside it, the twenty lines one by one.
        twenty += (i ? "\n" : "") + std::to_string(i);
        lines.push_back(std::to_string(i));
    }
    EXPECT_TRUE(gui->setGuiStateTextWithoutButton(twenty, zu::ui::blue, ""));
    // The caption is cut to its first 18 letters, "A caption of 25 le".
    EXPECT_TRUE(gui->setGuiStateTextWithSingleButton(twenty, "A caption of 25 letters..", zu::ui::green, ""));
    const auto records = sent();
    // Two LED commands and two screens; records[0], the blue LED state, is not checked here.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1], "show_screen " + screen(textBlock({lines.begin(), lines.begin() + 15}), kWhite));
    EXPECT_EQ(records[2], "set_leds_state " + leds(false, true, false, false));
    EXPECT_EQ(records[3], "show_screen " + screen(textBlock({lines.begin(), lines.begin() + 10}) + "," +
                                                      button("A caption of 25 le", 0x7F7F7F, 2),
                                                  0x00FF00));
    // Ten beside two buttons as well.
    EXPECT_TRUE(gui->showTextWithTwoButtonsScreen(twenty, "Pay", 1, "Info", 0, kWhite));
    EXPECT_EQ(sent(), std::vector<std::string>{"show_screen " +
                                               screen(textBlock({lines.begin(), lines.begin() + 10}) + "," +
                                                          button("Pay", 0x7F7F7F, 1) + "," + button("Info", 0x6F6F6F, 0),
                                                      kWhite)});
}

TEST_F(SundalGuiTest, StopsAtAFailedLedCommand) {
    // Four LED failures, one for each call below. None of these calls goes on to draw, so every
    // record is an LED command.
    sim().fault(R"("match": "set_leds_state", "kind": "result", "result": 3, "times": 4)");
    EXPECT_FALSE(gui->setGuiStateTextWithoutButton("x", zu::ui::blue, ""));
    EXPECT_FALSE(gui->setGuiStateTextWithSingleButton("x", "ok", zu::ui::blue, ""));
    EXPECT_FALSE(gui->setGuiStateQrCodeWithSingleButton("x", "qr", "ok", ""));
    EXPECT_FALSE(gui->showGuiColoredMessage("x", zu::ui::green, 0, 0, ""));
    for (const auto& r : sent()) EXPECT_EQ(r.substr(0, 15), "set_leds_state ");

    // The wait-card and status screens are drawn whatever the LEDs did; a
    // status left unlit is not reported as shown.
    sim().fault(R"("match": "set_leds_state", "kind": "result", "result": 3, "times": 2)");
    // With every option off and no QR text, the wait-card screen is the picture alone.
    EXPECT_TRUE(gui->setGuiStateWaitCard(false, "", false, "", "", "", {}));
    EXPECT_FALSE(gui->setGuiStateCasBlocked());
    EXPECT_EQ(sim().commands(),
              (std::vector<std::string>{"set_leds_state", "show_screen", "set_leds_state", "show_screen"}));
}

// screens holds the show_screen bodies expected after the LED command, in order. A second one is
// the fallback drawn when the first fails.
struct WaitCardCase {
    const char* what;
    bool cardInfo;
    bool sbpPay;
    const char* qr;
    const char* missing;  // JSON list of pictures the terminal lacks
    bool shown;
    std::vector<std::string> screens;
};

const std::string kWaitCard = R"({"customer_picture":{"name":"wait_card.bmp","vertical_alignment":3}})";
const std::string kSbp = R"({"customer_picture":{"name":"sbp_pay.bmp","vertical_alignment":3,"id":1}})";
const std::string kCardInfo = R"({"customer_picture":{"name":"card_info.bmp","vertical_alignment":3,"id":0}})";
const std::string kQrBlock =
    R"({"vertical_layout":{"widgets":[{"text":{"text":"Present your card","font":0,"vertical_alignment":3}},)"
    R"({"qr_code":{"text":"https://pay.example/1","background":{"color":16777215},"foreground":{"color":0},)"
    R"("vertical_alignment":0}}]}})";

// When a listed picture is missing, the picture screen is still sent first. Then comes the text
// screen, with a button for each option that was on: SBP with id 1, card information with id 0.
// With a QR text no pictures are sent, SBP adds no button, and card information becomes a button
// with id 0.
const WaitCardCase kWaitCards[] = {
    {"picture alone", false, false, "", "[]", true,
     {screen(R"({"customer_picture":{"name":"wait_card.bmp"}})", kWhite)}},
    {"three pictures", true, true, "", "[]", true, {screen(kWaitCard + "," + kSbp + "," + kCardInfo, kWhite)}},
    {"two pictures", true, false, "", "[]", true, {screen(kWaitCard + "," + kCardInfo, kWhite)}},
    {"no SBP picture: text with two buttons", true, true, "", R"(["sbp_pay.bmp"])", true,
     {screen(kWaitCard + "," + kSbp + "," + kCardInfo, kWhite),
      screen(textBlock({"Present your card"}) + "," + button("SBP", 0x7F7F7F, 1) + "," + button("Card", 0x6F6F6F, 0),
             kWhite)}},
    {"no card-information picture: text with its button", true, false, "", R"(["card_info.bmp"])", true,
     {screen(kWaitCard + "," + kCardInfo, kWhite),
      screen(textBlock({"Present your card"}) + "," + button("Card", 0x7F7F7F, 0), kWhite)}},
    {"no SBP picture, SBP alone: text with its button", false, true, "", R"(["sbp_pay.bmp"])", true,
     {screen(kWaitCard + "," + kSbp, kWhite),
      screen(textBlock({"Present your card"}) + "," + button("SBP", 0x7F7F7F, 1), kWhite)}},
    {"no pictures at all: text alone", false, false, "", R"(["wait_card.bmp"])", true,
     {screen(R"({"customer_picture":{"name":"wait_card.bmp"}})", kWhite), screen(textBlock({"Present your card"}), kWhite)}},
    {"text fails too", false, true, "", R"(["wait_card.bmp"])", false,
     {screen(kWaitCard + "," + kSbp, kWhite),
      screen(textBlock({"Present your card"}) + "," + button("SBP", 0x7F7F7F, 1), kWhite)}},
    {"QR code: no SBP button", false, true, "https://pay.example/1", "[]", true, {screen(kQrBlock, kWhite)}},
    {"QR code with the card-information button", true, true, "https://pay.example/1", "[]", true,
     {screen(kQrBlock + "," + button("Card", 0x7F7F7F, 0), kWhite)}},
};

// missing_pictures is set anew in each case, so no case inherits the previous one's. Only "text
// fails too" makes both show_screen commands fail, picture and text, and so is not reported as
// shown.
TEST_F(SundalGuiTest, ShowsTheWaitCardScreenOrItsFallback) {
    for (const auto& c : kWaitCards) {
        SCOPED_TRACE(c.what);
        sim().set(std::string(R"("missing_pictures": )") + c.missing);
        if (std::string(c.what) == "text fails too")
            sim().fault(R"("match": "show_screen", "kind": "result", "result": 3, "times": 2)");
        EXPECT_EQ(gui->setGuiStateWaitCard(c.cardInfo, "Card", c.sbpPay, "SBP", c.qr, "css", QrCodeScreenCoord{}),
                  c.shown);
        // Every case lights the blue LED alone before drawing.
        std::vector<std::string> want = {"set_leds_state " + leds(true, false, false, false)};
        for (const auto& s : c.screens) want.push_back("show_screen " + s);
        EXPECT_EQ(sent(), want);
    }
}

// operation is a status method of SundalGUI, called through the member pointer. text is the
// English text its fallback screen shows.
struct StatusCase {
    const char* what;
    bool (SundalGUI::*operation)();
    const char* picture;
    const char* text;  // of the fallback's registry key
    std::string leds;
    int colour;
};

// Statuses light the yellow LED alone on white, except payment success (green on 0x00FF00) and
// payment error (red on 0xFF0000).
const StatusCase kStatuses[] = {
    {"payment unavailable", &SundalGUI::setGuiStatePaymentUnavailable, "payment_unavailable.bmp",
     "Payment unavailable", leds(false, false, false, true), kWhite},
    {"error", &SundalGUI::setGuiStateError, "error.bmp", "Terminal out of order", leds(false, false, false, true), kWhite},
    {"waiting for the connection", &SundalGUI::setGuiStateWaitingConnection, "waiting_connection.bmp",
     "Waiting for connection", leds(false, false, false, true), kWhite},
    {"no NSI", &SundalGUI::setGuiStateNoNsi, "no_nsi.bmp", "No reference data", leds(false, false, false, true), kWhite},
    {"NSI receiving", &SundalGUI::setGuiStateNsiReceiving, "nsi_receiving.bmp", "Loading reference data",
     leds(false, false, false, true), kWhite},
    {"duty to start", &SundalGUI::setGuiStateNeedToStartDuty, "need_to_start_duty.bmp", "Open a shift to start",
     leds(false, false, false, true), kWhite},
    {"CAS blocked", &SundalGUI::setGuiStateCasBlocked, "cas_blocked.bmp", "Till blocked",
     leds(false, false, false, true), kWhite},
    {"duty over", &SundalGUI::setGuiStateDutyOver, "duty_over.bmp", "Shift closed", leds(false, false, false, true),
     kWhite},
    {"time sync", &SundalGUI::setGuiStateTimeSync, "time_sync.bmp", "Synchronising time", leds(false, false, false, true),
     kWhite},
    {"payment success", &SundalGUI::setGuiStatePaymentSuccess, "payment_success.bmp", "Payment successful",
     leds(false, true, false, false), 0x00FF00},
    {"payment error", &SundalGUI::setGuiStatePaymentError, "payment_error.bmp", "Payment failed",
     leds(false, false, true, false), 0xFF0000},
};

TEST_F(SundalGuiTest, ShowsStatusPicturesOrTheirTexts) {
    for (const auto& c : kStatuses) {
        SCOPED_TRACE(c.what);
        // The picture screen names only the picture, with no alignment or id.
        const std::string picture = screen(std::string(R"({"customer_picture":{"name":")") + c.picture + "\"}}",
                                           c.colour);
        EXPECT_TRUE((gui.get()->*c.operation)());
        auto got = sent();
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0], "set_leds_state " + c.leds);
        EXPECT_EQ(got[1], "show_screen " + picture);

        // With the picture missing, the call sends the LED state, the picture screen again and
        // then the text fallback. The fallback's lines are the status text wrapped at 21 letters.
        sim().set(std::string(R"("missing_pictures": [")") + c.picture + "\"]");
        EXPECT_TRUE((gui.get()->*c.operation)());
        got = sent();
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got[2], "show_screen " + screen(textBlock(SundalGUI::wrapWords(c.text, 21)), c.colour));
        // Restores every picture, so the next case starts with its picture present.
        sim().set(R"("missing_pictures": [])");
    }
}

// Payment success and error also play their tune, unless the GUI is silent;
// a screen that could not be shown at all is not reported as shown.
TEST_F(SundalGuiTest, PlaysThePaymentTunesUnlessSilent) {
    EXPECT_TRUE(gui->setGuiStatePaymentSuccess());
    EXPECT_TRUE(gui->setGuiStatePaymentError());
    // Each tune in the state is a list of notes, each note beginning with its frequency; the pay
    // tone's is 2900.
    const auto state = sim().state();
    const auto& tunes = state["tunes"];
    ASSERT_EQ(tunes.Size(), 2u);
    EXPECT_EQ(tunes[0].Size(), 1u);  // the built-in pay tone
    EXPECT_EQ(tunes[0][0][0].GetInt(), 2900);
    EXPECT_EQ(tunes[1].Size(), 3u);  // the built-in error tones

    // Starts the simulator afresh, so no tune or record of the first part remains.
    sim().reset();
    // A second GUI on the same exchanger, silent this time.
    SundalGUI silent(exchanger, true, nullptr);
    // Both the picture and its text fallback fail. No make_sound follows, and the success is
    // reported as not shown.
    sim().fault(R"("match": "show_screen", "kind": "result", "result": 3, "times": 2)");
    EXPECT_FALSE(silent.setGuiStatePaymentSuccess());
    EXPECT_EQ(sim().commands(), (std::vector<std::string>{"set_leds_state", "show_screen", "show_screen"}));
}

// The commands the terminal received and the waits of the GUI in between,
// in order, while it lives.
class Transcript {
public:
    // Replaces the GUI's wait with one that records it. The commands sent before each wait are
    // taken first, so commands and waits come out in the order they happened.
    Transcript() {
        SundalGUI::setWait([this](std::chrono::milliseconds time) {
            take();
            lines_.push_back("wait " + std::to_string(time.count()));
        });
    }
    // The hook captures this object, so it is removed before the object goes.
    ~Transcript() { SundalGUI::setWait(nullptr); }
    std::vector<std::string> lines() {
        take();
        std::vector<std::string> out;
        out.swap(lines_);
        return out;
    }

private:
    void take() {
        // Reads the shared simulator directly, because the hook has no access to the test fixture.
        for (const auto& name : zu::testing::sharedSimulator().commands()) lines_.push_back(name);
    }
    std::vector<std::string> lines_;
};

struct ColouredCase {
    const char* what;
    zu::ui::LedState colour;
    std::vector<std::string> transcript;
    int tuneFrequency;  // of the tune's one note; 0 for no tune
};

// The sound files of code 42: each tune, and each code text, its own note.
const ColouredCase kColoured[] = {
    {"green: the pay tune of the code in decimal", zu::ui::green,
     {"set_leds_state", "make_sound", "show_screen", "wait 10"}, 1000},
    {"red: the error tune of the code in hexadecimal, after its pause", zu::ui::red,
     {"set_leds_state", "wait 100", "make_sound", "show_screen", "wait 10"}, 2000},
    {"blue: no tune", zu::ui::blue, {"set_leds_state", "show_screen", "wait 10"}, 0},
    {"yellow: no tune", zu::ui::yellow, {"set_leds_state", "show_screen", "wait 10"}, 0},
};

TEST_F(SundalGuiTest, ShowsColouredMessagesWithTheirTune) {
    // The folder becomes the working folder for this test, so the GUI finds its sound files in
    // "sounds" there.
    SoundFolder folder;
    folder.write("paySound_0042.json", R"({"SOUND": [{"FREQUENCY": 1000, "KEEPMS": 42}]})");
    folder.write("errorSound_002a.json", R"({"SOUND": [{"FREQUENCY": 2000, "KEEPMS": 43}]})");
    folder.write("paySound_002a.json", R"({"SOUND": [{"FREQUENCY": 3000, "KEEPMS": 44}]})");
    folder.write("errorSound_0042.json", R"({"SOUND": [{"FREQUENCY": 4000, "KEEPMS": 45}]})");
    Transcript transcript;
    for (const auto& c : kColoured) {
        SCOPED_TRACE(c.what);
        // Each case starts with no tunes and no records.
        sim().reset();
        EXPECT_TRUE(gui->showGuiColoredMessage("Paid", c.colour, 10, 42, ""));
        // lines() also takes the simulator's commands, so each case's list starts empty.
        EXPECT_EQ(transcript.lines(), c.transcript);
        const auto state = sim().state();
        const auto& tunes = state["tunes"];
        // Blue and yellow play nothing at all.
        ASSERT_EQ(tunes.Size(), c.tuneFrequency ? 1u : 0u);
        if (!c.tuneFrequency) continue;
        ASSERT_EQ(tunes[0].Size(), 1u);
        EXPECT_EQ(tunes[0][0][0].GetInt(), c.tuneFrequency);
    }
}

// A tone of a sound file below 0, its frequency or its length, goes to the
// buzzer as 0, not as the huge number it would wrap to.
TEST_F(SundalGuiTest, ANegativeToneOfASoundFileIsSentAsZero) {
    SoundFolder folder;
    folder.write("paySound_0042.json",
                 R"({"SOUND": [{"FREQUENCY": -5, "KEEPMS": 40}, {"FREQUENCY": 1000, "KEEPMS": -7}]})");
    sim().reset();
    EXPECT_TRUE(gui->showGuiColoredMessage("Paid", zu::ui::green, 0, 42, ""));
    const auto state = sim().state();
    const auto& tunes = state["tunes"];
    ASSERT_EQ(tunes.Size(), 1u);
    ASSERT_EQ(tunes[0].Size(), 2u);
    // Each note is {frequency, length}. The -5 frequency and the -7 length both arrive as 0; the
    // other fields arrive unchanged.
    const std::uint64_t want[2][2] = {{0, 40}, {1000, 0}};
    for (unsigned note = 0; note < 2; ++note)
        for (unsigned field = 0; field < 2; ++field) {
            SCOPED_TRACE("note " + std::to_string(note) + ", field " + std::to_string(field));
            // Checked as an unsigned 64-bit number, so a negative value cannot pass as equal.
            ASSERT_TRUE(tunes[0][note][field].IsUint64());
            EXPECT_EQ(tunes[0][note][field].GetUint64(), want[note][field]);
        }

    // A file without tones still sends its tune, with no notes.
    folder.write("paySound_0043.json", R"({"SOUND": []})");
    sim().reset();
    // A file with an empty tone list still sends one tune, with no notes.
    EXPECT_TRUE(gui->showGuiColoredMessage("Paid", zu::ui::green, 0, 43, ""));
    const auto silent = sim().state();
    ASSERT_EQ(silent["tunes"].Size(), 1u);
    EXPECT_EQ(silent["tunes"][0].Size(), 0u);
}

struct AnswerWaitCase {
    const char* what;
    std::function<void(SundalGUI&)> run;
    std::vector<std::string> commands;  // each with how long its answer is waited for, in ms
};

// LED commands and touch polls are awaited for 200 ms, plain screens and tunes for 300, and a
// screen with a QR code for 900. The 1700 ms input dialog's answer is awaited for 2000 ms. The
// yes/no case queues "yes", so the dialog stops after one pass.
const AnswerWaitCase kAnswerWaits[] = {
    {"LEDs and a screen", [](SundalGUI& g) { g.setGuiStateTextWithoutButton("x", zu::ui::none, ""); },
     {"set_leds_state 200", "show_screen 300"}},
    {"a QR screen", [](SundalGUI& g) { g.setGuiStateWaitCard(false, "", false, "", "qr", "", {}); },
     {"set_leds_state 200", "show_screen 900"}},
    {"a QR screen with a button", [](SundalGUI& g) { g.setGuiStateQrCodeWithSingleButton("c", "qr", "b", ""); },
     {"set_leds_state 200", "show_screen 900"}},
    {"a tune", [](SundalGUI& g) { g.setGuiStatePaymentSuccess(); },
     {"set_leds_state 200", "show_screen 300", "make_sound 300"}},
    {"a touch poll", [](SundalGUI& g) { g.getGuiState(); }, {"poll_touchscreen 200"}},
    {"a yes/no pass",
     [](SundalGUI& g) {
         zu::testing::sharedSimulator().set(R"("touches": [{"id": 2}])");
         g.showYesNoDialog("?", zu::ui::none, false, 5000, 0, "");
     },
     {"show_screen 300", "poll_touchscreen 200"}},
    {"an input dialog of 1700 ms", [](SundalGUI& g) { g.showInputDialog(1700, "PIN?", ""); },
     {"input_dialog 2000"}},
};

TEST_F(SundalGuiTest, WaitsForEachAnswerAsLongAsItsCommandTakes) {
    for (const auto& c : kAnswerWaits) {
        SCOPED_TRACE(c.what);
        c.run(*gui);
        // The simulator's commands and the link's waits are paired by position. The link keeps one
        // wait per command, taken from the first read after each send.
        const auto names = sim().commands();
        const auto waits = link->answerWaits();
        ASSERT_EQ(names.size(), waits.size());
        std::vector<std::string> got;
        for (std::size_t i = 0; i < names.size(); ++i) got.push_back(names[i] + " " + std::to_string(waits[i]));
        EXPECT_EQ(got, c.commands);
    }
}

TEST_F(SundalGuiTest, DrawsTheQrScreenWithTwoCaptionLines) {
    // A 40-letter caption fills two lines of 18 letters each; the remaining four letters are not
    // shown.
    EXPECT_TRUE(gui->setGuiStateQrCodeWithSingleButton(std::string(40, 'c'), "QR", "Back", ""));
    const auto got = sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "set_leds_state " + leds(false, false, false, true));
    const std::string caption = R"({"text":{"text":")" + std::string(18, 'c') + R"(","font":0,"vertical_alignment":3}})";
    EXPECT_EQ(got[1], "show_screen " +
                          screen(R"({"vertical_layout":{"widgets":[)" + caption + "," + caption +
                                     R"(,{"qr_code":{"text":"QR","background":{"color":16777215},)"
                                     R"("foreground":{"color":0},"vertical_alignment":0}}]}},)" +
                                     button("Back", 0x7F7F7F, 2),
                                 kWhite));
}

struct TouchCase {
    const char* what;
    const char* touch;  // the simulator's queued touch, "" for a failed poll
    int event;          // index in the event variant
};

// Ids 0 to 3 become events 1 to 4. A null touch, an unknown id, a touch without id and a failed
// poll all give event 0, the same as nothing touched.
const TouchCase kTouches[] = {
    {"nothing touched", "null", 0},
    {"card information", R"({"id": 0})", 1},
    {"SBP pay", R"({"id": 1})", 2},
    {"first button", R"({"id": 2})", 3},
    {"second button", R"({"id": 3})", 4},
    {"an unknown id", R"({"id": 7})", 0},
    {"a touch without id", "{}", 0},
    {"a failed poll", "", 0},
};

TEST_F(SundalGuiTest, TurnsTouchesIntoGuiEvents) {
    for (const auto& c : kTouches) {
        SCOPED_TRACE(c.what);
        // An empty touch makes the poll itself fail with result 3 instead of queuing a touch.
        if (*c.touch)
            sim().set(std::string(R"("touches": [)") + c.touch + "]");
        else
            sim().fault(R"("match": "poll_touchscreen", "kind": "result", "result": 3)");
        EXPECT_EQ(gui->getGuiState().event.which(), c.event);
        // Every poll is the same command: event type 0 with a 200 ms time-out.
        EXPECT_EQ(sent(), std::vector<std::string>{R"(poll_touchscreen {"event_type":0,"timeout":200})"});
    }
}

TEST_F(SundalGuiTest, AsksYesOrNoUntilAnAnswerOrTheTimeOut) {
    // A touch on another widget is ignored; "yes" ends it. The terminal's
    // stand-in must answer each screen within 300 ms; on a busy machine it may
    // miss one, and the dialog rightly ends: a run whose commands were right
    // but lost an answer is tried once more.
    bool answered = false;
    std::vector<std::string> got;
    for (int run = 0; run < 2 && !answered; ++run) {
        // Three passes: id 0 is no answer, null is no touch, and id 2 is "yes". Each pass sends
        // the screen and one poll, six records in all.
        sim().set(R"("touches": [{"id": 0}, null, {"id": 2}])");
        answered = gui->showYesNoDialog("Pay 2.50?", zu::ui::none, true, 5000, 0, "");
        got = sent();
        // Only a run whose records alternated screen and poll may be retried; any other failure
        // shows here.
        for (std::size_t i = 0; !answered && i < got.size(); ++i)
            EXPECT_EQ(got[i].substr(0, 17), i % 2 ? "poll_touchscreen " : got[0].substr(0, 17));
    }
    EXPECT_TRUE(answered);
    ASSERT_EQ(got.size(), 6u);
    std::string lines;
    // Thirteen text rows, the question on the seventh (index 6) and blank rows around it.
    for (int i = 0; i < 13; ++i) lines += (i ? "," : "") + line(i == 6 ? "Pay 2.50?" : "");
    const std::string buttons =
        R"({"horizontal_layout":{"widgets":[)"
        R"({"text":{"text":"Yes","font":2,"vertical_alignment":3,"horizontal_alignment":0,)"
        R"("background":{"color":8355711},"id":2,"border":{"color":{"color":0},"style":0,"width":2}}},)"
        R"({"text":{"text":"No","font":2,"vertical_alignment":3,"horizontal_alignment":0,)"
        R"("background":{"color":8355711},"id":3,"border":{"color":{"color":0},"style":0,"width":2}}}]}})";
    EXPECT_EQ(got[0], "show_screen " + screen(R"({"vertical_layout":{"widgets":[)" + lines + "]}}," + buttons, kWhite));
    for (std::size_t i = 0; i < got.size(); i += 2) {
        EXPECT_EQ(got[i], got[0]);  // the whole screen again on every pass
        EXPECT_EQ(got[i + 1].substr(0, 17), "poll_touchscreen ");
    }

    // id 3 is "no": after one pass, with one screen and one poll, the dialog answers false.
    sim().set(R"("touches": [{"id": 3}])");
    EXPECT_FALSE(gui->showYesNoDialog("Pay?", zu::ui::none, true, 5000, 0, ""));
    EXPECT_EQ(sent().size(), 2u);

    // A touch of an id no widget carries is no answer: the next pass follows
    // (tried once more when a busy machine lost an answer, as above).
    answered = false;
    for (int run = 0; run < 2 && !answered; ++run) {
        // id 7 costs one pass and id 2 ends the second, four records in all.
        sim().set(R"("touches": [{"id": 7}, {"id": 2}])");
        answered = gui->showYesNoDialog("Pay?", zu::ui::none, true, 5000, 0, "");
        got = sent();
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(got.size(), 4u);

    // No answer in time; a time-out of 0 sends nothing at all.
    EXPECT_FALSE(gui->showYesNoDialog("Pay?", zu::ui::none, true, 50, 0, ""));
    EXPECT_GE(sent().size(), 2u);
    EXPECT_FALSE(gui->showYesNoDialog("Pay?", zu::ui::none, true, 0, 0, ""));
    EXPECT_TRUE(sent().empty());
}

TEST_F(SundalGuiTest, AsksForInput) {
    sim().set(R"("entered_text": "1234")");
    // A 1700 ms time-out is sent as "timeout":2; a time-out of 0 sends no timeout field at all.
    auto result = gui->showInputDialog(1700, "PIN?", "");
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.text, "1234");
    sim().set(R"("entered_text": null)");
    result = gui->showInputDialog(0, "Code?", "");
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          R"(input_dialog {"text":"PIN?","timeout":2,"layouts":[0,1,2,3,4,5]})",
                          R"(input_dialog {"text":"Code?","layouts":[0,1,2,3,4,5]})",
                      }));
    // A failed answer is no acceptance, even with text queued.
    sim().fault(R"("match": "input_dialog", "kind": "result", "result": 3)");
    sim().set(R"("entered_text": "late")");
    EXPECT_FALSE(gui->showInputDialog(100, "x", "").accepted);

    // Without a time-out the daemon waits for the customer's answer, however
    // late; a time-out near the top of the range does not wrap when the
    // margin is added to it.
    sim().set(R"("entered_text": "5678")");
    // Drops the records of the failed dialog.
    sim().records();
    for (const std::uint32_t timeoutMs : {0u, 0xFFFFFFFFu - 100}) {
        SCOPED_TRACE(timeoutMs);
        // In each round the answer comes 800 ms late.
        sim().fault(R"("match": "input_dialog", "kind": "delay", "delay_ms": 800)");
        result = gui->showInputDialog(timeoutMs, "Code?", "");
        EXPECT_TRUE(result.accepted);
        EXPECT_EQ(result.text, "5678");
    }
    const auto asked = sim().records();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_FALSE(asked[0].fields.HasMember("timeout"));
    // The near-maximum time-out is sent as 4294967, which is 0xFFFFFFFF / 1000, not as a small
    // wrapped number.
    EXPECT_EQ(asked[1].fields["timeout"].GetUint(), 0xFFFFFFFFu / 1000);
}

}  // namespace
}  // namespace tq
}  // namespace zu
