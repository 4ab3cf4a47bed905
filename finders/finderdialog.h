#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QListWidget;
class QPushButton;

// What both finder dialogs share: a heading (Label1) over a list (ListBox1), "Update"
// (Button1) and "Select" (Button2) below it; the main window enabled again however the dialog
// is left (Select, the close button, Escape); messages that never block the event loop.
// Create a dialog without a parent: a disabled main window would disable its children.
class FinderDialog : public QDialog
{
    Q_OBJECT
public:
    ~FinderDialog() override;

    // The line that stands in the list while an answer is awaited.
    static QString placeholder() { return QStringLiteral("Updating..."); }

protected:
    // name: object name and caption; heading: the label's first text (setHeading); width: the
    // dialog's starting width in pixels.
    FinderDialog(const QString &name, const QString &heading, QWidget *mainWindow, int width);

    // The dialog was shown by the program: becoming visible counts as its activation.
    virtual void formActivate() = 0;
    // "Update" was pressed.
    virtual void updateClicked() = 0;
    // "Select" was pressed with this line selected; the dialog then hides.
    virtual void copySelection(const QString &line) = 0;

    // Replaces the heading over the list. The label is read by its text; the list is named
    // by the same text, so a screen reader entering the list hears the heading as it stands.
    void setHeading(const QString &heading);
    void resetToPlaceholder();
    // A warning over the dialog, closed by its OK button; the caller goes on at once.
    void showMessage(const QString &text);

    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

    QLabel *m_label = nullptr;
    QListWidget *m_list = nullptr;

private:
    void selectClicked();

    QWidget *m_mainWindow;
    QPushButton *m_update = nullptr;
    QPushButton *m_select = nullptr;
};
