#pragma once

#include <QString>

#include <stdexcept>

// Any failure of the settings store or the secret key: a file that cannot be read, parsed or
// written, or a value whose type the read cannot take. The message is UTF-8 text meant for
// people; it names the file, and the line or the value where there is one.
class SettingsError : public std::runtime_error
{
public:
    explicit SettingsError(const QString &message) : std::runtime_error(message.toStdString()) {}
};
