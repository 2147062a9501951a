#include "fitted_widgets.h"

#include <QFont>
#include <QFontMetrics>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <QTextOption>

namespace {

// More than a 320 by 480 screen shows at any readable size.
constexpr int kMaxChars = 4096;

struct Lines {
    QStringList texts;
    bool cut = false;        // lines were left out for want of height
    bool overflows = false;  // a line is wider than the box
};

QString withoutTrailingBlanks(QString text) {
    int end = text.size();
    while (end > 0 && (text[end - 1].isSpace() || text[end - 1] == QChar::LineSeparator)) --end;
    text.truncate(end);
    return text;
}

// The lines of the text at the box's width, as many as its height holds
// (the first always).
Lines layOut(const QString& text, const QFont& font, const QSize& box, QTextOption::WrapMode mode) {
    QString laid = text;
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laid, font);
    QTextOption option;
    option.setWrapMode(mode);
    layout.setTextOption(option);
    Lines out;
    qreal height = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(box.width());
        if (!out.texts.isEmpty() && height + line.height() > box.height()) {
            out.cut = true;
            break;
        }
        height += line.height();
        if (line.naturalTextWidth() > box.width()) out.overflows = true;
        out.texts << withoutTrailingBlanks(laid.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    return out;
}

}  // namespace

QString fitText(const QString& text, const QFont& font, const QSize& box) {
    const QString head = text.left(kMaxChars);
    if (box.width() <= 0 || box.height() <= 0) return head;
    const Lines natural = layOut(head, font, box, QTextOption::WordWrap);
    if (!natural.cut && !natural.overflows && head.size() == text.size()) return text;
    Lines forced = layOut(head, font, box, QTextOption::WrapAtWordBoundaryOrAnywhere);
    if (forced.cut || head.size() < text.size())
        forced.texts.back() =
            QFontMetrics(font).elidedText(forced.texts.back() + QChar(0x2026), Qt::ElideRight, box.width());
    return forced.texts.join(QLatin1Char('\n'));
}

QSize FittedLabel::box() const {
    const int m = margin();
    return contentsRect().adjusted(m, m, -m, -m).size();
}

void FittedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refit();
}

QSize FittedButton::box() const {
    // What the button adds around its caption: frame, padding, margins.
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    option.icon = QIcon();
    const QSize around = style()->sizeFromContents(QStyle::CT_PushButton, &option, QSize(0, 0), this);
    const QSize screen = window()->size();
    return QSize(screen.width() - around.width(), screen.height() / 4 - around.height());
}
