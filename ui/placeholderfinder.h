#pragma once

#include <QDialog>

// Stands in for a finder dialog until the real one exists: an empty window that enables the
// main window again when it closes. Parentless on purpose: a dialog parented to the disabled
// main window would be disabled with it.
class PlaceholderFinder : public QDialog
{
    Q_OBJECT
public:
    PlaceholderFinder(const QString &title, QWidget *mainWindow);

    void done(int result) override;

private:
    QWidget *m_mainWindow = nullptr;
};
