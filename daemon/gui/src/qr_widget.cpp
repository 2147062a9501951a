/*
 * Paints the widget's text as a QR code, encoding it again as UTF-8 on every paint event; setText
 * only stores the new text and asks for a repaint. The code is drawn as square modules, as large
 * as fits, and centred.
 */
#include "qr_widget.h"

#include <memory>

#include <QPainter>

#include <qrencode.h>

QrWidget::QrWidget(QWidget* parent, const QString& text, int topMargin, int bottomMargin)
    : QWidget(parent), text_(text), topMargin_(topMargin), bottomMargin_(bottomMargin) {}

void QrWidget::setText(const QString& text) {
    text_ = text;
    update();
}

void QrWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QByteArray utf8 = text_.toUtf8();
    // Version 6 is the smallest allowed, and the library picks a larger one when the text needs
    // it. The unique_ptr frees the code on both return paths.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(utf8.constData(), 6, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) {
        painter.fillRect(rect(), QColor("red"));
        return;
    }
    painter.setPen(Qt::NoPen);
    painter.fillRect(rect(), palette().brush(QPalette::Base));

    const int n = code->width > 0 ? code->width : 1;
    const double w = width();
    const double h = height() - topMargin_ - bottomMargin_;
    double m = 0, dx = 0, dy = 0;
    // W / H > 1, where no drawing height counts as wide: the module size is
    // then 0 and nothing is drawn.
    const bool wide = h == 0 ? w > 0 : w / h > 1;
    if (wide) {
        // Example: a 300×200 widget with margins of 20 and 20 gives h = 160, so it is wide. A
        // 41-module code then gets m ≈ 3.9, and dx = (300 − 160) / 2 = 70 centres it across.
        m = h / n;
        dx = (w - n * m) / 2;
    } else {
        m = w / n;
        dy = (h - n * m) / 2;
    }
    const QBrush dark = palette().brush(QPalette::ButtonText);
    // Module (i, j) is row i, column j of data. Its lowest bit marks a dark module.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (code->data[i * code->width + j] & 1)
                painter.fillRect(QRectF(j * m + dx, i * m + topMargin_ + dy, m, m), dark);
}
