/*
 * Scales dialog-unit geometry to pixels by the widget's own font, and paints a check box in two
 * passes: the style draws the indicator, then the wrapped text goes beside it.
 */
#include "shell/page_layout.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <QStyleOptionButton>
#include <QStylePainter>

void PlaceInDialogUnits(QWidget* w, int x, int y, int cx, int cy)
{
    // Dialog units follow the dialog font: a horizontal unit is a quarter of its average
    // character width, a vertical unit an eighth of its height.
    const QFontMetrics fm(w->font());
    const int alphabet = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The 52 letters over 26 give twice the average width; adding 1 before halving rounds it: 338
    // pixels give 13, then 7, so px(50) is 87.
    const int baseX = std::max(1, (alphabet / 26 + 1) / 2);
    const int baseY = std::max(1, fm.height());
    auto px = [&](int v) { return v * baseX / 4; };
    auto py = [&](int v) { return v * baseY / 8; };
    w->setGeometry(px(x), py(y), px(cx), py(cy));
}

void WrapCheckBox::paintEvent(QPaintEvent*)
{
    QStylePainter p(this);
    QStyleOptionButton opt;
    initStyleOption(&opt);
    const QString text = opt.text;
    // Emptied so that the style does not also draw the text on one line.
    opt.text.clear();
    p.drawControl(QStyle::CE_CheckBox, opt);
    const QRect indicator = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, this);
    const QRect textRect = rect().adjusted(indicator.right() + 4, 0, 0, 0);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
}

bool WrapCheckBox::hitButton(const QPoint& pos) const
{
    // Lower wrapped lines must take clicks too, so the whole widget counts.
    return rect().contains(pos);
}
