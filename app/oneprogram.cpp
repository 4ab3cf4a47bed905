#include "app/oneprogram.h"

#include "app/journal.h"
#include "platform/singleinstance.h"

#include <QMessageBox>

std::optional<int> HandOverToRunningOne(SingleInstance &instance, bool windowless)
{
    instance.setWithoutWindow(windowless);
    switch (instance.claim()) {
    case SingleInstance::Role::Primary:
        return std::nullopt;
    case SingleInstance::Role::HandedOver:
        if (!windowless)
            return 0;
        PrintLine(stderr, QStringLiteral("linvar: another LINVAR of this user runs already (%1); "
                                         "this start without a window ends")
                              .arg(instance.socketPath()));
        return AlreadyRunningStatus;
    case SingleInstance::Role::RunsWithoutWindow:
        PrintLine(stderr, QStringLiteral("linvar: another LINVAR of this user runs already "
                                         "without a window (%1); this start ends")
                              .arg(instance.socketPath()));
        if (!windowless)
            QMessageBox::information(
                nullptr, QStringLiteral("LINVAR"),
                QStringLiteral("LINVAR уже работает без окна (например, как служба: "
                               "systemctl --user status linvar). Остановите его, чтобы "
                               "запустить программу с окном."));
        return AlreadyRunningStatus;
    case SingleInstance::Role::NoAnswer:
        PrintLine(stderr, QStringLiteral("linvar: ") + instance.errorString());
        return 1;
    case SingleInstance::Role::Unavailable: // better to run than to refuse for want of it
        PrintLine(stderr, QStringLiteral("linvar: running without the one-program check: ") +
                              instance.errorString());
        return std::nullopt;
    }
    return std::nullopt;
}
