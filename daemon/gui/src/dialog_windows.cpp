/*
 * Three fixed-size modal dialogs, each built once and reused: a message that can close itself, a
 * yes/no question, and a numeric keypad entry. Every call stops any leftover timer, arms the
 * dialog's single-shot timer when the time-out is nonzero, and sets the fitted text. runModal then
 * sets the "cssClass" property, shows and repolishes the dialog and its children, and blocks in
 * exec() until accept or close. The timer is stopped again after exec() returns. Results go back
 * through out-pointers: exec()'s code, or for the keypad an accepted flag and the entry's text.
 */
#include "dialog_windows.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QInputMethod>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <zu/i18n/text_registry.h>
#include <zu/tq/abstract_platform.h>

#include "fitted_widgets.h"

namespace {

// fromStdString reads the bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The class word (the background or extra class), then a blank and
// cssClass when there is one; the blank stays when the word is empty.
void runModal(QDialog* dialog, int* result, const std::string& word, const std::string& cssClass) {
    QString value = q(word);
    // With word "bgRed" and cssClass "big" the value is "bgRed big"; with an empty word it is "
    // big".
    if (!cssClass.empty()) value += ' ' + q(cssClass);
    dialog->setProperty("cssClass", value);
    // Showing first lets the widgets be polished once. The unpolish/polish pass below then
    // re-evaluates the style sheet's property selectors against the new value, which Qt does not
    // do by itself when a dynamic property changes.
    dialog->show();
    // The children too: their rules may select on the dialog's class.
    QList<QWidget*> widgets = dialog->findChildren<QWidget*>();
    // The dialog is added to its own children so that its background rules are refreshed too.
    widgets << dialog;
    for (QWidget* w : widgets) {
        w->style()->unpolish(w);
        w->style()->polish(w);
    }
    *result = dialog->exec();
}

// A dialog's time-out never ends it early: a coarse timer may fire 5% ahead.
void armOnce(QTimer& timer) {
    // Each start() fires the timer once, so one time-out ends one use.
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
}

// Fixed: no message may make a dialog, and its pixels, grow.
void keepScreenSize(QDialog* dialog) { dialog->setFixedSize(320, 480); }

// Falls back to a 320 by 480 rectangle when Qt reports no primary screen.
QRect primaryScreen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect(0, 0, 320, 480);
}

}  // namespace

// The grid has no margins or spacing, so the word-wrapping label fills the whole fixed dialog.
// "StatScreen" is only shown until showMessage sets the full text.
MessageDialogWindow::MessageDialogWindow() {
    setObjectName("MessageDialogWindow");
    keepScreenSize(this);
    auto* grid = new QGridLayout(this);
    grid->setObjectName("gridLayout");
    grid->setSpacing(0);
    grid->setContentsMargins(0, 0, 0, 0);
    label_ = new FittedLabel("StatScreen", this);
    label_->setObjectName("messageDialogLabel");
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    grid->addWidget(label_, 0, 0);
    armOnce(timer_);
    // Connected once: reconnecting on every use would close a message as
    // many times as it had been shown.
    connect(&timer_, &QTimer::timeout, this, &QWidget::close);
}

void MessageDialogWindow::showMessage(int* result, const std::string& cssClass, const std::string& message,
                                      const std::string& backgroundClass, unsigned timeoutMs) {
    // A timer left running by a message closed early must not close this one.
    timer_.stop();
    // The clamp keeps a large unsigned value from turning negative in the int cast: 3000000000
    // becomes 2147483647.
    if (timeoutMs != 0) timer_.start(static_cast<int>(std::min<unsigned>(timeoutMs, INT_MAX)));
    // The text is fitted here and fitted again when the repolish in runModal changes the label's
    // font or style.
    label_->setFullText(q(message));
    runModal(this, result, backgroundClass, cssClass);
    // Stops a timer still running when the message was closed before its time-out.
    timer_.stop();
}

// The vertical stretches give the label 26 parts and each button 7 parts of the height, so the
// label gets about 26/40 of it.
YesNoDialogWindow::YesNoDialogWindow() {
    setObjectName("YesNoDialogWindow");
    keepScreenSize(this);
    auto* grid = new QGridLayout(this);
    grid->setObjectName("gridLayout");
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(3);
    grid->setContentsMargins(0, 0, 0, 0);
    label_ = new FittedLabel("StatScreen", this);
    label_->setObjectName("yesNoDialogLabel");
    QSizePolicy labelPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    labelPolicy.setVerticalStretch(26);
    label_->setSizePolicy(labelPolicy);
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    label_->setGeometry(primaryScreen());
    grid->addWidget(label_, 0, 0);
    QSizePolicy buttonPolicy(QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
    buttonPolicy.setVerticalStretch(7);
    yes_ = new QPushButton("Yes", this);
    yes_->setObjectName("yesButton");
    yes_->setSizePolicy(buttonPolicy);
    grid->addWidget(yes_, 1, 0);
    no_ = new QPushButton("No", this);
    no_->setObjectName("noButton");
    no_->setSizePolicy(buttonPolicy);
    grid->addWidget(no_, 2, 0);
    // Yes accepts, so exec() returns 1. No closes the dialog, which ends exec() with 0.
    connect(yes_, &QPushButton::clicked, this, &QDialog::accept);
    connect(no_, &QPushButton::clicked, this, &QWidget::close);
    // The registry captions replace the "Yes"/"No" placeholders above.
    yes_->setText(q(zu::tq::textRegistry().msg("GUI_MSG_YES")));
    no_->setText(q(zu::tq::textRegistry().msg("GUI_MSG_NO")));
    armOnce(timer_);
}

void YesNoDialogWindow::armTimer(bool answerOnTimeout, unsigned timeoutMs) {
    // Only this question's choice may answer at its time-out.
    disconnect(timeout_);
    // A zero time-out returns before connecting anything, so the timer has no receiver and cannot
    // answer.
    if (timeoutMs == 0) return;
    timer_.setInterval(static_cast<int>(std::min<unsigned>(timeoutMs, INT_MAX)));
    if (answerOnTimeout)
        timeout_ = connect(&timer_, &QTimer::timeout, this, &QDialog::accept);
    else
        timeout_ = connect(&timer_, &QTimer::timeout, this, &QWidget::close);
    // Starts with the interval set above, clamped as in showMessage.
    timer_.start();
}

void YesNoDialogWindow::ask(int* result, const std::string& cssClass, const std::string& message,
                            const std::string& backgroundClass, bool answerOnTimeout, unsigned timeoutMs) {
    // Stops a timer left from an earlier question before the new time-out is armed.
    timer_.stop();
    armTimer(answerOnTimeout, timeoutMs);
    label_->setFullText(q(message));
    // The A key clicks Yes, which accepts.
    yes_->setShortcut(QKeySequence(Qt::Key_A));
    runModal(this, result, backgroundClass, cssClass);
    timer_.stop();
}

// The message sits in row 0 and the entry in row 1, each spanning three columns. Rows 2 to 5 hold
// the keypad, three keys per row, with backspace, 0 and OK in the last row.
InputDialogWindow::InputDialogWindow() {
    setObjectName("InputDialogWindow");
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    keepScreenSize(this);
    auto* outer = new QGridLayout(this);
    outer->setObjectName("gridLayout");
    outer->setHorizontalSpacing(0);
    outer->setVerticalSpacing(3);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setGeometry(primaryScreen());
    auto* inner = new QGridLayout();
    inner->setObjectName("gridLayout_2");
    inner->setSpacing(0);
    inner->setSizeConstraint(QLayout::SetMaximumSize);
    outer->addLayout(inner, 0, 0);

    message_ = new FittedLabel("TextLabel", this);
    message_->setObjectName("messageLabel");
    message_->setMinimumHeight(17);
    QFont messageFont = message_->font();
    messageFont.setPointSize(20);
    message_->setFont(messageFont);
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    inner->addWidget(message_, 0, 0, 1, 3);

    // "1111" never reaches a user, because ask clears the entry first.
    entry_ = new QLineEdit("1111", this);
    entry_->setObjectName("inputLineEdit");
    entry_->setMinimumSize(284, 54);
    QFont entryFont = entry_->font();
    entryFont.setPointSize(30);
    entry_->setFont(entryFont);
    entry_->setAlignment(Qt::AlignCenter);
    inner->addWidget(entry_, 1, 0, 1, 3);

    struct Key {
        const char* name;
        const char* text;
        int row, column;
        const char* slot;
    };
    // Each entry holds an object name, a caption, a grid cell and a string slot. OK has no slot
    // and accepts instead.
    const Key keys[] = {
        {"pushButton_1", "1", 2, 0, SLOT(onNum1BtnClicked())}, {"pushButton_2", "2", 2, 1, SLOT(onNum2BtnClicked())},
        {"pushButton_3", "3", 2, 2, SLOT(onNum3BtnClicked())}, {"pushButton_4", "4", 3, 0, SLOT(onNum4BtnClicked())},
        {"pushButton_5", "5", 3, 1, SLOT(onNum5BtnClicked())}, {"pushButton_6", "6", 3, 2, SLOT(onNum6BtnClicked())},
        {"pushButton_7", "7", 4, 0, SLOT(onNum7BtnClicked())}, {"pushButton_8", "8", 4, 1, SLOT(onNum8BtnClicked())},
        {"pushButton_9", "9", 4, 2, SLOT(onNum9BtnClicked())},
        {"pushButtonBackspace", "<", 5, 0, SLOT(onBackspaceBtnClicked())},
        {"pushButton_0", "0", 5, 1, SLOT(onNum0BtnClicked())}, {"pushButtonOk", "OK", 5, 2, nullptr},
    };
    for (const Key& k : keys) {
        auto* button = new QPushButton(k.text, this);
        button->setObjectName(k.name);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        button->setFocusPolicy(Qt::NoFocus);  // the entry field keeps the cursor
        inner->addWidget(button, k.row, k.column);
        // A string-based connect is checked only at run time. A slot name that matches no declared
        // slot leaves the key unwired and only logs a warning.
        if (k.slot)
            connect(button, SIGNAL(clicked()), this, k.slot);
        else
            connect(button, &QPushButton::clicked, this, &QDialog::accept);
    }
    armOnce(timer_);
    // A timed-out entry never counts as accepted.
    connect(&timer_, &QTimer::timeout, this, &QWidget::close);
}

// Looks up a key by the object name from the table; returns null for an unknown name.
QPushButton* InputDialogWindow::key(const QString& objectName) const {
    return findChild<QPushButton*>(objectName);
}

void InputDialogWindow::armTimer(unsigned timeoutMs) {
    // A zero time-out starts nothing. The caller has already stopped the timer.
    if (timeoutMs != 0) timer_.start(static_cast<int>(std::min<unsigned>(timeoutMs, INT_MAX)));
}

void InputDialogWindow::ask(InputDialogResult* result, const std::string& cssClass, const std::string& message,
                            const std::string& extraClass, unsigned timeoutMs) {
    QGuiApplication::inputMethod()->show();
    timer_.stop();
    armTimer(timeoutMs);
    message_->setFullText(q(message));
    entry_->clear();
    int code = 0;
    runModal(this, &code, extraClass, cssClass);
    timer_.stop();
    // Only OK accepts, so a nonzero code means OK. A time-out or Escape gives 0, yet the typed
    // text is still returned.
    result->accepted = code != 0;
    result->text = entry_->text().toStdString();
}

// At the end of the entry, wherever the cursor is and whatever is selected.
void InputDialogWindow::append(char digit) {
    // Moving to the end without selecting drops any selection, so the insert appends and never
    // replaces the selection.
    entry_->end(false);
    entry_->insert(QString(QChar(digit)));
}
void InputDialogWindow::onNum0BtnClicked() { append('0'); }
void InputDialogWindow::onNum1BtnClicked() { append('1'); }
void InputDialogWindow::onNum2BtnClicked() { append('2'); }
void InputDialogWindow::onNum3BtnClicked() { append('3'); }
void InputDialogWindow::onNum4BtnClicked() { append('4'); }
void InputDialogWindow::onNum5BtnClicked() { append('5'); }
void InputDialogWindow::onNum6BtnClicked() { append('6'); }
void InputDialogWindow::onNum7BtnClicked() { append('7'); }
void InputDialogWindow::onNum8BtnClicked() { append('8'); }
void InputDialogWindow::onNum9BtnClicked() { append('9'); }
// Deletes the character before the cursor, or the selection if there is one; the cursor may sit
// elsewhere when the field itself was touched.
void InputDialogWindow::onBackspaceBtnClicked() { entry_->backspace(); }
