#include "app/servicemanager.h"

#include "app/journal.h"
#include "engine/channelengine.h"
#include "engine/notice/counttext.h"
#include "platform/servicenotify.h"

#include <algorithm>

QString ChannelCountText(qsizetype count)
{
    return RussianCountText(count, "канал", "канала", "каналов");
}

namespace
{
// Names shown in the status line at most, the rest counted: the service manager takes one
// message of at most 4,096 bytes, and a line of hundreds of names helps nobody.
constexpr qsizetype StatusNames = 5;
// Characters of one name shown at most (a port name may be a long path).
constexpr qsizetype StatusNameLength = 64;

QString FewNames(const QStringList &names)
{
    QStringList shown;
    for (qsizetype i = 0; i < std::min(names.size(), StatusNames); ++i) {
        const QString &name = names[i];
        shown << (name.size() > StatusNameLength
                      ? name.left(StatusNameLength - 1) + QStringLiteral("…")
                      : name);
    }
    QString text = shown.join(QStringLiteral(", "));
    if (names.size() > StatusNames)
        text += QStringLiteral(" и ещё %1").arg(names.size() - StatusNames);
    return text;
}
} // namespace

QString ReadyStatusText(const QStringList &running, const QStringList &notStarted)
{
    QString text = running.isEmpty() ? QStringLiteral("ни один канал не запущен")
                                     : FewNames(running) + QStringLiteral(": ") +
                                           ChannelCountText(running.size());
    if (!notStarted.isEmpty() && !running.isEmpty())
        text += (notStarted.size() == 1 ? QStringLiteral("; не запущен: ")
                                        : QStringLiteral("; не запущены: ")) +
                FewNames(notStarted);
    else if (!notStarted.isEmpty())
        text += QStringLiteral(": ") + FewNames(notStarted);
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
