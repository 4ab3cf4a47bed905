#pragma once

#include "finders/finderdialog.h"

#include <QAbstractSocket>

#include <functional>

class QLineEdit;
class QTcpSocket;

// The relay directory listing ("GetMirvoForm"). On its own connection to the relay host,
// port 25001, it sends "LIST " and the secret word (the text of secretEdit, read when the
// connection is made) and lists the serial numbers of the reply in decimal. "Select" copies
// the selected line into addressEdit.
//
// Create it once, without a parent, and show() it: the main window disables itself before,
// and the dialog enables it again however it is left. Becoming visible counts as the
// dialog's activation: the list shows "Updating..." and a listing starts unless one is still
// open. The first block the relay sends is the whole reply (at most MaxReplyBytes are read);
// the connection is closed after every reply or error. A relay that never answers leaves
// the placeholder up; the dialog stays usable.
class TGetMirvoForm : public FinderDialog
{
    Q_OBJECT
public:
    TGetMirvoForm(QWidget *mainWindow, QLineEdit *addressEdit, QLineEdit *secretEdit,
                  std::function<QString()> relayHost);
    ~TGetMirvoForm() override;

    // Bytes of a reply that are read; the rest is ignored.
    static constexpr qint64 MaxReplyBytes = 64 * 1024;

protected:
    void formActivate() override;
    void updateClicked() override;
    void copySelection(const QString &line) override;

private:
    void openListing();
    void closeListing();
    void sendRequest();
    void readReply();
    void connectionError(QAbstractSocket::SocketError error);

    QLineEdit *m_addressEdit;
    QLineEdit *m_secretEdit;
    std::function<QString()> m_relayHost;

    QTcpSocket *m_socket = nullptr; // ListClient; null while closed
};
