#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

class QLineEdit;
class QListWidget;
class QSpinBox;

// "Копировать настройки в...": the channels to copy the settings of one channel to, each a
// check box in a list (the source itself not among them); the selected channels of the list
// come ticked. Window-modal; accepted() hands over targets().
class CopyToDialog : public QDialog
{
    Q_OBJECT
public:
    // names: every channel's port name in order; from: the source; ticked: channels ticked at
    // first.
    CopyToDialog(const QStringList &names, int from, const QList<int> &ticked, QWidget *parent);
    // The ticked channels, in order.
    QList<int> targets() const;

private:
    QListWidget *m_list = nullptr;
};

// "Добавить каналы": how many, the first port name and the first local port of a range.
class AddRangeDialog : public QDialog
{
    Q_OBJECT
public:
    // maxCount: channels that may still be added; the fields start at firstName, firstPort.
    AddRangeDialog(int maxCount, const QString &firstName, int firstPort, QWidget *parent);
    int count() const;
    QString firstName() const;
    int firstLocalPort() const;

private:
    QSpinBox *m_count = nullptr;
    QLineEdit *m_name = nullptr;
    QSpinBox *m_port = nullptr;
};
