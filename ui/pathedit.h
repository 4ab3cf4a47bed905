#pragma once

#include <QLineEdit>

// A read-only line for a path that may be longer than the line: unless it has the focus it
// shows the path elided in the middle, so the start (the folder) and the end (the port's
// name) both stay readable; the whole path is its text (what a screen reader reads and a copy
// takes) and, while it is elided, its tooltip. With the focus it is a plain read-only edit,
// for selecting.
class PathEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit PathEdit(QWidget *parent = nullptr);

    void setPath(const QString &path);
    // What the line shows now: the path, or the path elided in the middle.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    int textWidth() const;
    QString elided() const;
    void showWholeInTooltip();
};
