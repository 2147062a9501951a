#pragma once

#include <QString>
#include <QWidget>

// Draws its text as a QR code (version 6 or above, level M, 8-bit), as large
// as fits between its margins and centred; the colours are the palette's
// Base and ButtonText, which the style sheet sets. A text no QR code can
// hold paints the widget red.
class QrWidget : public QWidget {
public:
    QrWidget(QWidget* parent, const QString& text, int topMargin, int bottomMargin);

    void setText(const QString& text);
    const QString& text() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    int topMargin_;
    int bottomMargin_;
};
