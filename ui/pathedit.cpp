#include "ui/pathedit.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

PathEdit::PathEdit(QWidget *parent) : QLineEdit(parent)
{
    setReadOnly(true);
}

void PathEdit::setPath(const QString &path)
{
    if (text() != path) {
        setText(path);
        setCursorPosition(0);
    }
    showWholeInTooltip();
    update();
}

void PathEdit::resizeEvent(QResizeEvent *event)
{
    QLineEdit::resizeEvent(event);
    showWholeInTooltip();
}

// Only a path the line cannot show whole needs a tooltip; one it shows reads as it is.
void PathEdit::showWholeInTooltip()
{
    const QString tip = elided() == text() ? QString() : text();
    if (toolTip() != tip)
        setToolTip(tip);
}

// The width the style gives the text inside the frame, less the margin QLineEdit keeps.
int PathEdit::textWidth() const
{
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect inside = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    const QMargins margins = textMargins();
    // QLineEdit's own horizontal margin around its text.
    constexpr int lineEditMargin = 2;
    return inside.width() - margins.left() - margins.right() - 2 * lineEditMargin;
}

QString PathEdit::elided() const
{
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, textWidth());
}

QString PathEdit::shownText() const
{
    return hasFocus() ? text() : elided();
}

void PathEdit::paintEvent(QPaintEvent *event)
{
    const QString shown = shownText();
    if (shown == text()) {
        QLineEdit::paintEvent(event);
        return;
    }
    // The frame as the style draws a line edit's, the elided text where its text would be.
    QPainter painter(this);
    QStyleOptionFrame option;
    initStyleOption(&option);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    QRect inside = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    inside = inside.marginsRemoved(textMargins()).adjusted(2, 0, -2, 0);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    painter.drawText(inside, Qt::AlignVCenter | Qt::AlignLeft, shown);
}
