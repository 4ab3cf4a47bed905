// A server channel's listener alone on the program's event loop, for a test that takes this
// process's descriptors away. Built without the sanitizer's vtable check: that check makes a
// pipe, which a process without a free descriptor cannot, and would end the process there.
// Arguments: the TCP port, the pause after a failed accept in milliseconds. One line on
// standard output for each event: "listening", "accepted <how many so far>", "paused <text>".
#include "engine/net/peerlistener.h"
#include "platform/epolldispatcher.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QStringList>
#include <QTcpSocket>

#include <chrono>
#include <exception>

#include <unistd.h>

namespace
{
// Unbuffered, and without opening anything: the process may have no descriptor to spare.
void say(const QByteArray &line)
{
    const QByteArray text = line + '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.constData(), text.size());
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    PeerListener listener;
    listener.setPort(quint16(args.value(1).toUInt()));
    listener.setAcceptPause(std::chrono::milliseconds(args.value(2).toInt()));
    // Each admitted connection is kept as a channel's peer would be, until its peer leaves.
    int accepted = 0;
    QObject::connect(&listener, &PeerListener::admitted, &app, [&](qintptr descriptor) {
        auto *socket = new QTcpSocket(&app);
        if (!socket->setSocketDescriptor(descriptor)) {
            ::close(int(descriptor));
            delete socket;
            return;
        }
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        say("accepted " + QByteArray::number(++accepted));
    });
    QObject::connect(&listener, &PeerListener::acceptPaused, &app,
                     [](const QString &message) { say("paused " + message.toUtf8()); });
    try {
        listener.listen();
    } catch (const std::exception &error) {
        say(QByteArray("error ") + error.what());
        return 1;
    }
    say("listening");
    return app.exec();
}
