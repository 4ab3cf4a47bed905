/*
 * Claims the user's one running place and turns the resulting role into either an exit code or
 * nullopt, which lets the caller go on. Both starts call it once their application object exists
 * and before they load any channel. A windowed start that is handed over ends silently with 0; the
 * other endings write their reason to standard error.
 */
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
        PrintLine(stderr, QStringLiteral("linvar: LINVAR этого пользователя уже работает (%1); "
                                         "этот запуск без окна завершается")
                              .arg(instance.socketPath()));
        return AlreadyRunningStatus;
    case SingleInstance::Role::RunsWithoutWindow:
        PrintLine(stderr, QStringLiteral("linvar: LINVAR этого пользователя уже работает "
                                         "без окна (%1); этот запуск завершается")
                              .arg(instance.socketPath()));
        // The windowless start has only a QCoreApplication, which cannot show a box.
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
        PrintLine(stderr, QStringLiteral("linvar: работает без проверки второго запуска: ") +
                              instance.errorString());
        return std::nullopt;
    }
    // Every case above returns; a role outside them would let the start go on.
    return std::nullopt;
}
