// Any bytes as a settings file: parsing either succeeds or throws SettingsError, and what
// parses writes back to a text that parses to the same model and the same text.
#include "platform/regformat.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    RegistryFile model;
    try {
        model = ParseRegistryText(bytes, QStringLiteral("fuzz.reg"));
    } catch (const SettingsError &) {
        return 0;
    }
    const QByteArray text = RegistryText(model);
    try {
        const QByteArray again = RegistryText(ParseRegistryText(text, QStringLiteral("again.reg")));
        if (again != text)
            std::abort();
    } catch (const SettingsError &) {
        std::abort(); // our own output must always read back
    }
    return 0;
}
