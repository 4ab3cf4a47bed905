/*
 * Steps and corrects a whole number that exists only as the line edit's text: the buttons and the
 * loss of focus pass it through clamped, while setText bypasses that.
 */
#include "ui/spinedit.h"

#include "engine/settings/wholenumber.h"

#include <QLineEdit>

#include <algorithm>

SpinEdit::SpinEdit(QWidget *parent) : QAbstractSpinBox(parent)
{
    setAccelerated(false);
    connect(lineEdit(), &QLineEdit::textChanged, this, &SpinEdit::textChanged);
}

void SpinEdit::setRange(int minimum, int maximum)
{
    m_minimum = minimum;
    m_maximum = maximum;
}

void SpinEdit::setText(const QString &text)
{
    lineEdit()->setText(text);
}

int SpinEdit::clamped(int delta) const
{
    const auto parsed = ParseWholeNumber(text());
    // The sum is 64-bit so that a step from INT32_MAX cannot wrap before the clamps. In the range
    // 1..10, "10" with +1 stays 10, and "abc" gives 1 whatever delta is.
    qint64 value = parsed ? qint64(*parsed) + delta : qint64(m_minimum);
    if (m_minimum != m_maximum)
        value = std::clamp<qint64>(value, m_minimum, m_maximum);
    return int(std::clamp<qint64>(value, INT32_MIN, INT32_MAX));
}

void SpinEdit::stepBy(int steps)
{
    setText(QString::number(clamped(steps)));
    selectAll();
}

QAbstractSpinBox::StepEnabled SpinEdit::stepEnabled() const
{
    return StepUpEnabled | StepDownEnabled;
}

void SpinEdit::focusOutEvent(QFocusEvent *event)
{
    // Equal bounds mean no range, and the text stays as typed. The correction comes before the
    // base class call, which emits editingFinished, so listeners read the corrected text.
    if (m_minimum != m_maximum) {
        const QString inRange = QString::number(clamped(0));
        if (inRange != text())
            setText(inRange);
    }
    QAbstractSpinBox::focusOutEvent(event);
}
