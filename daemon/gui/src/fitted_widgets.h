#pragma once
// Labels and buttons that show a host's text within the screen: a text that
// does not fit is wrapped (inside a word when one word is wider than the
// room) and cut after the last line that fits, its end marked by an
// ellipsis. A widget never grows, or makes its window grow, for its text.

#include <QLabel>
#include <QPushButton>
#include <QSize>
#include <QString>

class QFont;

// The text as drawn in a box of that font: unchanged when it already fits
// as a word-wrapping label would draw it; otherwise its lines broken to the
// box's width and cut to its height. Texts longer than any screen can show
// are looked at only up to that length.
QString fitText(const QString& text, const QFont& font, const QSize& box);

// A word-wrapping label whose text() is the part of its full text that fits
// its contents; fitted again whenever its size, font or style changes.
class FittedLabel : public QLabel {
public:
    FittedLabel(const QString& text, QWidget* parent);

    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refit();

    QString full_;
};

// A push button whose caption fits the widest the button can be in its
// window and a quarter of the window's height.
class FittedButton : public QPushButton {
public:
    FittedButton(const QString& text, QWidget* parent);

    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void refit();

    QString full_;
};
