#pragma once
// Labels and buttons that show a host's text within the screen: a text that
// does not fit is wrapped (inside a word when one word is wider than the
// room) and cut after the last line that fits, its end marked by an
// ellipsis. A widget never grows, or makes its window grow, for its text.

#include <QEvent>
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

// A widget of the Base kind (a label, a button) whose text() is the part of
// its full text that fits its box; fitted again whenever its font or style
// changes.
template <typename Base>
class FittedText : public Base {
public:
    FittedText(const QString& text, QWidget* parent) : Base(text, parent), full_(text) {}

    void setFullText(const QString& text) {
        full_ = text;
        refit();
    }
    const QString& fullText() const { return full_; }

protected:
    // The room the text has.
    virtual QSize box() const = 0;

    void changeEvent(QEvent* event) override {
        Base::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) refit();
    }

    void refit() {
        const QString shown = fitText(full_, this->font(), box());
        if (shown != this->text()) this->setText(shown);
    }

private:
    QString full_;
};

// A word-wrapping label whose text fits its contents, also after a resize.
class FittedLabel : public FittedText<QLabel> {
public:
    using FittedText::FittedText;

protected:
    QSize box() const override;
    void resizeEvent(QResizeEvent* event) override;
};

// A push button whose caption fits the widest the button can be in its
// window and a quarter of the window's height.
class FittedButton : public FittedText<QPushButton> {
public:
    using FittedText::FittedText;

protected:
    QSize box() const override;
};
