#include "app/servicemanager.h"

#include "app/journal.h"
#include "engine/channelengine.h"
#include "engine/notice/counttext.h"
#include "platform/servicenotify.h"

QString ChannelCountText(qsizetype count)
{
    return RussianCountText(count, "канал", "канала", "каналов");
}

QString ReadyStatusText(const QStringList &running, const QStringList &notStarted)
{
    QString text = running.isEmpty() ? QStringLiteral("ни один канал не запущен")
                                     : running.join(QStringLiteral(", ")) + QStringLiteral(": ") +
                                           ChannelCountText(running.size());
    if (!notStarted.isEmpty() && !running.isEmpty())
        text += (notStarted.size() == 1 ? QStringLiteral("; не запущен: ")
                                        : QStringLiteral("; не запущены: ")) +
                notStarted.join(QStringLiteral(", "));
    else if (!notStarted.isEmpty())
        text += QStringLiteral(": ") + notStarted.join(QStringLiteral(", "));
    return text;
}

void TellReady(const ChannelEngine &engine)
{
    QStringList running;
    QStringList notStarted;
    for (int i = 0; i < engine.channelCount(); ++i) {
        const ChannelView view = engine.view(i);
        if (view.enabled)
            (engine.runs(i) ? running : notStarted) << view.comName;
    }
    const QString error = NotifyServiceManager(
        "READY=1\nSTATUS=" + ReadyStatusText(running, notStarted).toUtf8() + '\n');
    if (!error.isEmpty())
        PrintEvent(error);
}
