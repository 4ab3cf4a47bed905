#pragma once

#include <QString>

#include <stdexcept>

// An error that ends the handler it leaves and is shown to the user in an error box.
// The message is UTF-8 text meant for people.
class LinvarError : public std::runtime_error
{
public:
    explicit LinvarError(const QString &message) : std::runtime_error(message.toStdString()) {}
};
