#pragma once
// The three modal dialogs of the built-in screen, always 320 by 480, built
// once and reused. A host's message is cut to what fits. Each use runs its
// own modal loop on the main thread and hands its result back through an
// out-pointer. A dialog's look comes from its "cssClass" property.

#include <string>

#include <QDialog>
#include <QMetaObject>
#include <QTimer>

#include "fitted_widgets.h"

class QLabel;
class QLineEdit;
class QPushButton;

// A message that closes itself after a time.
class MessageDialogWindow : public QDialog {
public:
    MessageDialogWindow();

    // timeoutMs 0 starts no timer. result: 0 when closed by the timer or the
    // Escape key.
    void showMessage(int* result, const std::string& cssClass, const std::string& message,
                     const std::string& backgroundClass, unsigned timeoutMs);

    FittedLabel* label() const { return label_; }

private:
    FittedLabel* label_ = nullptr;
    QTimer timer_;
};

// A question answered by touch, or by the answer chosen for the time-out.
class YesNoDialogWindow : public QDialog {
public:
    // The button captions come from the text registry, read here once.
    YesNoDialogWindow();

    // result: 1 for yes, 0 for no.
    void ask(int* result, const std::string& cssClass, const std::string& message,
             const std::string& backgroundClass, bool answerOnTimeout, unsigned timeoutMs);

    FittedLabel* label() const { return label_; }
    QPushButton* yesButton() const { return yes_; }
    QPushButton* noButton() const { return no_; }

private:
    void armTimer(bool answerOnTimeout, unsigned timeoutMs);

    FittedLabel* label_ = nullptr;
    QPushButton* yes_ = nullptr;
    QPushButton* no_ = nullptr;
    QTimer timer_;
    QMetaObject::Connection timeout_;
};

// A number typed on an on-screen keypad.
class InputDialogWindow : public QDialog {
    Q_OBJECT
public:
    struct InputDialogResult {
        bool accepted = false;
        std::string text;
    };

    InputDialogWindow();

    // Each use starts with an empty entry field, so no one sees or gets
    // back what the previous customer typed.
    void ask(InputDialogResult* result, const std::string& cssClass, const std::string& message,
             const std::string& extraClass, unsigned timeoutMs);

    FittedLabel* messageLabel() const { return message_; }
    QLineEdit* entry() const { return entry_; }
    QPushButton* key(const QString& objectName) const;

private slots:
    void onNum0BtnClicked();
    void onNum1BtnClicked();
    void onNum2BtnClicked();
    void onNum3BtnClicked();
    void onNum4BtnClicked();
    void onNum5BtnClicked();
    void onNum6BtnClicked();
    void onNum7BtnClicked();
    void onNum8BtnClicked();
    void onNum9BtnClicked();
    void onBackspaceBtnClicked();

private:
    void armTimer(unsigned timeoutMs);
    void append(char digit);

    FittedLabel* message_ = nullptr;
    QLineEdit* entry_ = nullptr;
    QTimer timer_;
};
