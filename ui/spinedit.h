#pragma once

#include <QAbstractSpinBox>

// An edit for a whole number with up and down buttons that change it by 1. Unlike QSpinBox
// it shows any text it is given: the range (when minimum and maximum differ) is applied only
// by the buttons and when the user leaves the field, never when the program sets the text.
class SpinEdit : public QAbstractSpinBox
{
    Q_OBJECT
public:
    explicit SpinEdit(QWidget *parent = nullptr);

    void setRange(int minimum, int maximum);
    int minimum() const { return m_minimum; }
    int maximum() const { return m_maximum; }
    // Replaces the text as it is, without applying the range.
    void setText(const QString &text);

    void stepBy(int steps) override;

signals:
    // The text changed, typed or set: the page follows every change as with the other edits.
    void textChanged(const QString &text);

protected:
    StepEnabled stepEnabled() const override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    // The text's number brought into the range; the minimum for text that is not a number.
    int clamped(int delta) const;

    int m_minimum = 0;
    int m_maximum = 0;
};
