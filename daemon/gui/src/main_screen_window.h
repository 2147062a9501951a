#pragma once

#include <string>

#include <QDialog>

#include <zu/tq/protocol_types.h>

#include "fitted_widgets.h"

class QGridLayout;
class QLabel;
class QPushButton;
class QrWidget;

// The daemon's permanent screen, always 320 by 480: waiting for a card, a
// text with one button, a QR code with one button, or a plain text. Texts
// and captions are cut to what fits. Touch presses are kept until read.
// Looks come from the style sheet through each widget's "cssClass"
// property. Main thread only.
class MainScreenWindow : public QDialog {
    Q_OBJECT
public:
    enum Mode { WaitCard = 0, TextWithSingleBtn = 1, QrWithSingleBtn = 2, Text = 3 };

    MainScreenWindow();

    void showWindow();
    void hideWindow();

    // Read-and-clear of the presses that count in the current mode.
    bool takeCardInfoPressed();
    bool takeSbpPayPressed();
    bool takeFirstButtonPressed();

    void setWaitCardMode(const std::string& cssClass, const std::string& text, const std::string& sbpPayCaption,
                         bool showSbpPay, const std::string& cardInfoCaption, bool showCardInfo,
                         const std::string& qrText, const zu::tq::QrCodeScreenCoord& qr);
    void setTextWithSingleBtnMode(const std::string& cssClass, const std::string& text,
                                  const std::string& buttonCaption, const std::string& labelClass);
    void setQrWithSingleBtnMode(const std::string& cssClass, const std::string& text, const std::string& qrText,
                                const std::string& buttonCaption);
    void setTextMode(const std::string& cssClass, const std::string& text, const std::string& labelClass);

    Mode mode() const { return mode_; }
    bool hasPicture() const { return picture_; }
    FittedLabel* label() const { return label_; }
    FittedButton* firstButton() const { return firstButton_; }
    FittedButton* secondButton() const { return secondButton_; }
    QrWidget* modeQrWidget() const { return modeQr_; }
    QrWidget* waitCardQrWidget() const { return waitCardQr_; }

private slots:
    void handleFirstButton();
    void handleSecondButton();

private:
    struct Look;
    bool unchanged(Mode mode, const Look& look) const;
    void apply(Mode mode, const Look& look);
    void setQrVisible(bool visible);

    QGridLayout* layout_ = nullptr;
    FittedLabel* label_ = nullptr;
    FittedButton* secondButton_ = nullptr;
    FittedButton* firstButton_ = nullptr;
    bool picture_ = false;
    bool firstPressed_ = false;
    bool secondPressed_ = false;
    Mode mode_ = WaitCard;
    bool drawn_ = false;  // no mode drawn yet: the first setter always draws
    QrWidget* modeQr_ = nullptr;
    QrWidget* waitCardQr_ = nullptr;
};
