// The external terminal's screen shapes: each a whole widget tree in one
// Gui command.
#include "sundal_gui.h"

#include <sundal/commands.pb.h>

#include <zu/reader/sundal_exchanger.h>

namespace zu {
namespace tq {

namespace {

using sundal::gui::widget::VerticalLayout;
using sundal::gui::widget::Widget;
using Module = ::reader::SundalExchanger::MsgModule;

// Timeout for every non-QR screen sent through sendScreen.
constexpr std::uint32_t kScreenTimeoutMs = 300;
// Both QR screens use this longer timeout.
constexpr std::uint32_t kQrScreenTimeoutMs = 900;

constexpr auto kFontSmall = sundal::gui::font::FONT_SMALL;
constexpr auto kFontLarge = sundal::gui::font::FONT_LARGE;
// Fill is used by spacers and the QR code; all other content is centred.
constexpr auto kFill = sundal::gui::alignment::VERTICAL_ALIGNMENT_FILL;
constexpr auto kCentre = sundal::gui::alignment::VERTICAL_ALIGNMENT_CENTER;

// A screen on its colour, black in front; its outer layout to fill.
struct Screen {
    // rows points into command's own tree, so a copy of Screen would still point into the original
    // command; instances stay local to one show method.
    explicit Screen(std::uint32_t colour) {
        auto* show = command.mutable_show_screen();
        show->mutable_background()->set_color(colour);
        show->mutable_foreground()->set_color(SundalGUI::kBlack);
        rows = show->mutable_widget()->mutable_vertical_layout();
    }
    sundal::commands::Gui command;
    VerticalLayout* rows;
};

// A null id leaves the id unset; showPictureScreen sets neither id nor alignment.
void addPicture(VerticalLayout* rows, const std::string& name, bool aligned, const int* id) {
    auto* picture = rows->add_widgets()->mutable_customer_picture();
    picture->set_name(name);
    if (aligned) picture->set_vertical_alignment(kCentre);
    if (id) picture->set_id(*id);
}

// An empty text row with fill alignment; addTextBlock puts one above and one below its lines.
void addSpacer(VerticalLayout* rows) {
    auto* text = rows->add_widgets()->mutable_text();
    text->set_text("");
    text->set_vertical_alignment(kFill);
}

void addLine(VerticalLayout* rows, const std::string& line, sundal::gui::font::Font font) {
    auto* text = rows->add_widgets()->mutable_text();
    text->set_text(line);
    text->set_font(font);
    text->set_vertical_alignment(kCentre);
}

// Spacer, at most `budget` wrapped lines, spacer: in a layout of its own.
void addTextBlock(VerticalLayout* rows, const std::string& text, std::size_t budget) {
    auto* block = rows->add_widgets()->mutable_vertical_layout();
    std::vector<std::string> lines = SundalGUI::wrapWords(text, SundalGUI::kLineWidth);
    // Extra wrapped lines are dropped with no mark: with a budget of 5, seven wrapped lines keep
    // only the first five.
    if (lines.size() > budget) lines.resize(budget);
    addSpacer(block);
    for (const auto& line : lines) addLine(block, line, kFontLarge);
    addSpacer(block);
}

// The caption's first chunks above the QR code, in a layout of their own.
void addQrBlock(VerticalLayout* rows, const std::string& caption, const std::string& qrText) {
    auto* block = rows->add_widgets()->mutable_vertical_layout();
    // Unlike addTextBlock, the caption is split at fixed code-point counts with no regard to
    // words.
    std::vector<std::string> lines = SundalGUI::splitIntoChunks(caption, SundalGUI::kQrCaptionWidth);
    if (lines.size() > SundalGUI::kQrCaptionLines) lines.resize(SundalGUI::kQrCaptionLines);
    for (const auto& line : lines) addLine(block, line, kFontSmall);
    auto* qr = block->add_widgets()->mutable_qr_code();
    qr->set_text(qrText);
    qr->mutable_background()->set_color(SundalGUI::kWhite);
    qr->mutable_foreground()->set_color(SundalGUI::kBlack);
    qr->set_vertical_alignment(kFill);
}

// A button is three touchable rows of one colour: blank, caption, blank.
void addButton(VerticalLayout* rows, const std::string& caption, int id, std::uint32_t colour) {
    // The caption is cut to kCaptionWidth code points; all three rows carry the same id and
    // colour, so they form one band.
    for (const std::string& row : {std::string(" "), SundalGUI::cutToChars(caption, SundalGUI::kCaptionWidth),
                                   std::string(" ")}) {
        auto* text = rows->add_widgets()->mutable_text();
        text->set_text(row);
        text->set_font(kFontSmall);
        text->set_vertical_alignment(kCentre);
        text->mutable_background()->set_color(colour);
        text->set_id(id);
    }
}

}  // namespace

// True only when the exchanger returns kResultSuccess; the answer text is discarded.
bool SundalGUI::sendScreen(const sundal::commands::Gui& screen, std::uint32_t timeoutMs) {
    std::string answer;
    return exchanger_->sendMessage(Module::Gui, screen, answer, timeoutMs) == ::reader::SundalExchanger::kResultSuccess;
}

bool SundalGUI::showPictureScreen(const std::string& picture, std::uint32_t colour) {
    Screen screen(colour);
    addPicture(screen.rows, picture, false, nullptr);
    return sendScreen(screen.command, kScreenTimeoutMs);
}

// Only the second picture carries an id; the first has none.
bool SundalGUI::showTwoPictureScreen(const std::string& picture1, const std::string& picture2, int id2,
                                     std::uint32_t colour) {
    Screen screen(colour);
    addPicture(screen.rows, picture1, true, nullptr);
    addPicture(screen.rows, picture2, true, &id2);
    return sendScreen(screen.command, kScreenTimeoutMs);
}

bool SundalGUI::showThreePictureScreen(const std::string& picture1, const std::string& picture2, int id2,
                                       const std::string& picture3, int id3, std::uint32_t colour) {
    Screen screen(colour);
    addPicture(screen.rows, picture1, true, nullptr);
    addPicture(screen.rows, picture2, true, &id2);
    addPicture(screen.rows, picture3, true, &id3);
    return sendScreen(screen.command, kScreenTimeoutMs);
}

// The text-only screen allows kTextScreenLines, while the button screens allow kButtonScreenLines
// to leave room for their buttons.
bool SundalGUI::showTextScreen(const std::string& text, std::uint32_t colour) {
    Screen screen(colour);
    addTextBlock(screen.rows, text, kTextScreenLines);
    return sendScreen(screen.command, kScreenTimeoutMs);
}

bool SundalGUI::showTextWithButtonScreen(const std::string& text, const std::string& caption, int id,
                                         std::uint32_t colour) {
    Screen screen(colour);
    addTextBlock(screen.rows, text, kButtonScreenLines);
    addButton(screen.rows, caption, id, kButtonColour);
    return sendScreen(screen.command, kScreenTimeoutMs);
}

bool SundalGUI::showTextWithTwoButtonsScreen(const std::string& text, const std::string& caption1, int id1,
                                             const std::string& caption2, int id2, std::uint32_t colour) {
    Screen screen(colour);
    addTextBlock(screen.rows, text, kButtonScreenLines);
    addButton(screen.rows, caption1, id1, kButtonColour);
    // The second button uses kSecondButtonColour so the two bands can be told apart.
    addButton(screen.rows, caption2, id2, kSecondButtonColour);
    return sendScreen(screen.command, kScreenTimeoutMs);
}

bool SundalGUI::showQrScreen(const std::string& text, const std::string& qrText) {
    // QR screens take no colour argument and are always white.
    Screen screen(kWhite);
    addQrBlock(screen.rows, text, qrText);
    return sendScreen(screen.command, kQrScreenTimeoutMs);
}

bool SundalGUI::showQrWithButtonScreen(const std::string& text, const std::string& qrText,
                                       const std::string& caption, int id) {
    Screen screen(kWhite);
    addQrBlock(screen.rows, text, qrText);
    addButton(screen.rows, caption, id, kButtonColour);
    return sendScreen(screen.command, kQrScreenTimeoutMs);
}

// The yes/no screen: 13 lines, then the two framed buttons side by side.
sundal::commands::Gui SundalGUI::yesNoScreen(const std::string& message, const std::string& yes, const std::string& no) {
    // Builds the command without sending it, so the caller sends it; the buttons use the fixed ids
    // kFirstButtonId and kSecondButtonId in a horizontal layout.
    Screen screen(kWhite);
    auto* block = screen.rows->add_widgets()->mutable_vertical_layout();
    // yesNoLines wraps, cuts and centres the message to the fixed line count before it is drawn.
    for (const auto& line : yesNoLines(message)) addLine(block, line, kFontLarge);
    auto* buttons = screen.rows->add_widgets()->mutable_horizontal_layout();
    for (const auto& button : {std::make_pair(yes, kFirstButtonId), std::make_pair(no, kSecondButtonId)}) {
        auto* text = buttons->add_widgets()->mutable_text();
        text->set_text(button.first);
        text->set_id(button.second);
        text->set_font(kFontLarge);
        text->set_vertical_alignment(kCentre);
        text->set_horizontal_alignment(sundal::gui::alignment::HORIZONTAL_ALIGNMENT_CENTER);
        auto* border = text->mutable_border();
        border->mutable_color()->set_color(kBlack);
        border->set_style(sundal::gui::border::BORDER_STYLE_SOLID);
        border->set_width(2);
        text->mutable_background()->set_color(kButtonColour);
    }
    return screen.command;
}

}  // namespace tq
}  // namespace zu
