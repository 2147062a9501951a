/*
 * The permanent 320 by 480 window, switched among four modes by setters. Each setter builds a Look
 * that describes everything the screen should show. unchanged() compares that Look with the
 * widgets' current state and returns early when nothing differs. Otherwise the setter clears the
 * presses that the new screen invalidates, and apply() pushes texts, visibility and QR content,
 * then sets the "cssClass" properties and repolishes. Button clicks only set flags, which the take
 * functions read and clear, each only in the modes where its button counts.
 */
#include "main_screen_window.h"

#include <QGridLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>
#include <QVariant>

#include "fitted_widgets.h"
#include "qr_widget.h"

namespace {

// The property name matched by the style sheet's selectors; unchanged() also reads it back.
const char* const kClass = "cssClass";

QString q(const std::string& s) { return QString::fromStdString(s); }

// word, then a blank and extra when extra is not empty.
QVariant words(const QString& word, const std::string& extra) {
    // For example, ("a", "") gives "a", ("", "b") gives "b" and ("a", "b") gives "a b".
    if (extra.empty()) return word;
    if (word.isEmpty()) return q(extra);
    return word + ' ' + q(extra);
}

// Unpolish and polish re-evaluate the property selectors after a class change, and update()
// schedules the repaint.
void repolish(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

}  // namespace

// Everything one screen shows; an invalid QVariant class is "no class".
struct MainScreenWindow::Look {
    // A default QVariant is invalid and equals what property() returns for a property that is
    // unset. Setting it in apply removes the property.
    QVariant windowClass;
    QVariant labelClass;
    QString text;
    bool first = false;
    QString firstCaption;
    QVariant firstClass;
    bool second = false;
    QString secondCaption;
    QVariant secondClass;
    bool modeQr = false;
    QString modeQrText;
    bool waitCardQr = false;
    QString waitCardQrText;
    QRect waitCardQrGeometry;
    bool shortcut = false;
};

MainScreenWindow::MainScreenWindow() {
    // Painting stays off while the widgets are created and placed, and is turned back on at the
    // end of the constructor.
    setUpdatesEnabled(false);
    setObjectName("MainScreenWindow");
    // Fixed: no text or caption may make the window, and its pixels, grow.
    setFixedSize(320, 480);
    QFont f = font();
    f.setPointSize(9);
    setFont(f);

    layout_ = new QGridLayout(this);
    layout_->setObjectName("gridLayout");
    layout_->setSpacing(0);
    layout_->setContentsMargins(0, 0, 0, 0);

    label_ = new FittedLabel(QString(), this);
    label_->setObjectName("mainScreenText");
    QSizePolicy labelPolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    labelPolicy.setVerticalStretch(33);
    label_->setSizePolicy(labelPolicy);
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    layout_->addWidget(label_, 0, 0, 1, 3);

    auto* placeholder = new QLabel(this);
    placeholder->setObjectName("qrWidgetPlaceholder");
    placeholder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout_->addWidget(placeholder, 1, 0, 1, 3);

    // The spacers on both sides of column 1 center the buttons horizontally.
    layout_->addItem(new QSpacerItem(36, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), 2, 0);
    QSizePolicy buttonPolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    buttonPolicy.setVerticalStretch(6);
    // The initial captions are replaced by apply's setFullText before a button is ever shown.
    secondButton_ = new FittedButton("SBP pay", this);
    secondButton_->setObjectName("mainScreen2ndButton");
    secondButton_->setSizePolicy(buttonPolicy);
    layout_->addWidget(secondButton_, 2, 1);
    layout_->addItem(new QSpacerItem(40, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), 2, 2);
    firstButton_ = new FittedButton("Card Info", this);
    firstButton_->setObjectName("mainScreen1stButton");
    firstButton_->setSizePolicy(buttonPolicy);
    firstButton_->setMinimumSize(0, 0);
    firstButton_->setMaximumSize(16777215, 16777215);
    layout_->addWidget(firstButton_, 3, 1);
    // Both buttons start hidden. unchanged() compares their hidden state with the Look.
    secondButton_->hide();
    firstButton_->hide();

    // Checked once at construction, with the path taken relative to the working directory.
    picture_ = !QPixmap("images/mode1.jpg").isNull();

    // The mode QR code takes the placeholder's cell and policies.
    modeQr_ = new QrWidget(this, QString(), 10, 10);
    modeQr_->setObjectName("qrWidget");
    // The QR widget takes the placeholder's policy, with its own stretches.
    QSizePolicy qrPolicy = placeholder->sizePolicy();
    qrPolicy.setHorizontalStretch(0);
    qrPolicy.setVerticalStretch(21);
    modeQr_->setSizePolicy(qrPolicy);
    // replaceWidget hands back the layout item that held the placeholder; both that item and the
    // placeholder are deleted here.
    delete layout_->replaceWidget(placeholder, modeQr_);
    delete placeholder;
    modeQr_->hide();

    // Left out of the layout: apply places it by absolute geometry.
    waitCardQr_ = new QrWidget(this, QString(), 20, 20);
    waitCardQr_->setObjectName("waitCardQrWidget");
    waitCardQr_->hide();

    connect(firstButton_, SIGNAL(clicked()), this, SLOT(handleFirstButton()));
    connect(secondButton_, SIGNAL(clicked()), this, SLOT(handleSecondButton()));
    setUpdatesEnabled(true);
}

void MainScreenWindow::showWindow() {
    // setWindowFlags hides a visible widget, so the flags are set only on the way from hidden to
    // shown. Presses stay pending when the window is already visible.
    if (isVisible()) return;
    firstPressed_ = secondPressed_ = false;
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    show();
}

void MainScreenWindow::hideWindow() {
    if (!isVisible()) return;
    firstPressed_ = secondPressed_ = false;
    hide();
}

bool MainScreenWindow::takeCardInfoPressed() {
    // Outside WaitCard this returns false and leaves the flag untouched. The flag is shared with
    // takeFirstButtonPressed, and a mode change through a setter clears it.
    if (mode_ != WaitCard) return false;
    const bool pressed = firstPressed_;
    firstPressed_ = false;
    return pressed;
}

bool MainScreenWindow::takeSbpPayPressed() {
    if (mode_ != WaitCard) return false;
    const bool pressed = secondPressed_;
    secondPressed_ = false;
    return pressed;
}

bool MainScreenWindow::takeFirstButtonPressed() {
    if (mode_ != TextWithSingleBtn && mode_ != QrWithSingleBtn) return false;
    const bool pressed = firstPressed_;
    firstPressed_ = false;
    return pressed;
}

// A press is only recorded here; it waits until a take function reads it.
void MainScreenWindow::handleFirstButton() { firstPressed_ = true; }
void MainScreenWindow::handleSecondButton() { secondPressed_ = true; }

void MainScreenWindow::setWaitCardMode(const std::string& cssClass, const std::string& text,
                                       const std::string& sbpPayCaption, bool showSbpPay,
                                       const std::string& cardInfoCaption, bool showCardInfo,
                                       const std::string& qrText, const zu::tq::QrCodeScreenCoord& qr) {
    Look look;
    // With cssClass "night" the class is "mainScreenInWaitCardMode night".
    look.windowClass = words("mainScreenInWaitCardMode", cssClass);
    // With the picture the style sheet draws the whole screen: no text.
    if (!picture_) {
        look.labelClass = words("mainScreenInWaitCardModeLabel", cssClass);
        look.text = q(text);
    }
    look.first = showCardInfo;
    look.firstCaption = q(cardInfoCaption);
    look.firstClass = QString("mainScreenInWaitCardModeCardInfoButton");
    look.second = showSbpPay;
    look.secondCaption = q(sbpPayCaption);
    look.secondClass = QString("mainScreenInWaitCardModeQrPayButton");
    // The QR code is shown only for a nonempty text, as a square at qr.x, qr.y with side qr.size.
    look.waitCardQr = !qrText.empty();
    look.waitCardQrText = q(qrText);
    look.waitCardQrGeometry = QRect(qr.x, qr.y, qr.size, qr.size);
    look.shortcut = true;
    // An identical Look returns before the flags are cleared, so pending presses survive a
    // repeated call.
    if (unchanged(WaitCard, look)) return;
    firstPressed_ = secondPressed_ = false;
    apply(WaitCard, look);
}

void MainScreenWindow::setTextWithSingleBtnMode(const std::string& cssClass, const std::string& text,
                                                const std::string& buttonCaption, const std::string& labelClass) {
    Look look;
    look.windowClass = words("mainScreenInTextWithSingleBtnMode", cssClass);
    // The label's extra class comes from labelClass here, not from cssClass.
    look.labelClass = words("mainScreenInTextWithSingleBtnModeLabel", labelClass);
    look.text = q(text);
    look.first = true;
    look.firstCaption = q(buttonCaption);
    look.firstClass = QString("mainScreenInTextWithSingleBtnModeButton");
    look.shortcut = true;
    if (unchanged(TextWithSingleBtn, look)) return;
    firstPressed_ = false;
    apply(TextWithSingleBtn, look);
}

void MainScreenWindow::setQrWithSingleBtnMode(const std::string& cssClass, const std::string& text,
                                              const std::string& qrText, const std::string& buttonCaption) {
    Look look;
    look.windowClass = words("mainScreenInQrWithSingleBtnMode", cssClass);
    look.labelClass = words("mainScreenInQrWithSingleBtnModeLabel", cssClass);
    look.text = q(text);
    look.first = true;
    look.firstCaption = q(buttonCaption);
    look.firstClass = QString("mainScreenInQrWithSingleBtnModeButton");
    look.modeQr = true;
    look.modeQrText = q(qrText);
    look.shortcut = true;
    if (unchanged(QrWithSingleBtn, look)) return;
    firstPressed_ = false;
    apply(QrWithSingleBtn, look);
}

void MainScreenWindow::setTextMode(const std::string& cssClass, const std::string& text,
                                   const std::string& labelClass) {
    Look look;
    look.windowClass = QString("mainScreenInTextMode");
    // With labelClass "big" and cssClass "red" the label class is "mainScreenInTextModeLabel big
    // red", while the window class ignores cssClass. No press counts in this mode, so no flag is
    // cleared.
    look.labelClass = words(words("mainScreenInTextModeLabel", labelClass).toString(), cssClass);
    look.text = q(text);
    if (unchanged(Text, look)) return;
    apply(Text, look);
}

// Button classes are not compared: within one mode they are always the same constants, so the mode
// check covers them.
bool MainScreenWindow::unchanged(Mode mode, const Look& look) const {
    if (!drawn_ || mode != mode_) return false;
    if (property(kClass) != look.windowClass || label_->property(kClass) != look.labelClass) return false;
    if (label_->fullText() != look.text) return false;
    // Equal values here mean the visibility differs from what the Look asks for.
    if (firstButton_->isHidden() == look.first || secondButton_->isHidden() == look.second) return false;
    if (look.first && firstButton_->fullText() != look.firstCaption) return false;
    if (look.second && secondButton_->fullText() != look.secondCaption) return false;
    if (modeQr_->isHidden() == look.modeQr || (look.modeQr && modeQr_->text() != look.modeQrText)) return false;
    // The geometry is compared as well, because this widget is placed by hand and not by the
    // layout.
    if (waitCardQr_->isHidden() == look.waitCardQr) return false;
    if (look.waitCardQr &&
        (waitCardQr_->text() != look.waitCardQrText || waitCardQr_->geometry() != look.waitCardQrGeometry))
        return false;
    return true;
}

void MainScreenWindow::apply(Mode mode, const Look& look) {
    // Texts and visibility change while painting is off, so no half-updated screen is drawn.
    setUpdatesEnabled(false);
    label_->setFullText(look.text);
    firstButton_->setFullText(look.firstCaption);
    secondButton_->setFullText(look.secondCaption);
    // Captions are set even on hidden buttons. A Text look leaves them empty.
    firstButton_->setVisible(look.first);
    secondButton_->setVisible(look.second);
    if (look.shortcut) firstButton_->setShortcut(QKeySequence(Qt::Key_A));
    if (look.modeQr) modeQr_->setText(look.modeQrText);
    setQrVisible(look.modeQr);
    if (look.waitCardQr) {
        waitCardQr_->setText(look.waitCardQrText);
        waitCardQr_->setGeometry(look.waitCardQrGeometry);
        // Raised so that the freely placed QR code is drawn above the layout's widgets.
        waitCardQr_->raise();
    }
    waitCardQr_->setVisible(look.waitCardQr);
    setUpdatesEnabled(true);

    // Classes are set after painting is back on; each repolish then restyles and schedules a
    // repaint. Hidden widgets other than the window and the label are not repolished.
    setProperty(kClass, look.windowClass);
    label_->setProperty(kClass, look.labelClass);
    firstButton_->setProperty(kClass, look.firstClass);
    secondButton_->setProperty(kClass, look.secondClass);
    repolish(this);
    repolish(label_);
    if (look.first) repolish(firstButton_);
    if (look.second) repolish(secondButton_);
    if (look.modeQr) repolish(modeQr_);
    if (look.waitCardQr) repolish(waitCardQr_);
    // Recorded last, so that the next unchanged() compares against this look.
    mode_ = mode;
    drawn_ = true;
}

void MainScreenWindow::setQrVisible(bool visible) {
    QSizePolicy policy = label_->sizePolicy();
    // A stretch of 12 for the label plus the QR code's 21 equals the label's 33 without it, so the
    // button rows keep the same share of the height either way.
    policy.setVerticalStretch(visible ? 12 : 33);
    label_->setSizePolicy(policy);
    modeQr_->setVisible(visible);
}
