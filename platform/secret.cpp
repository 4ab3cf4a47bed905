#include "secret.h"

#include "privatefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key when it leaves scope, whatever way that happens.
struct KeyGuard {
    Key key{};
    // sodium_memzero is not optimised away, as a plain memset of a dying object may be.
    ~KeyGuard() { sodium_memzero(key.data(), key.size()); }
};

void initSodium()
{
    if (sodium_init() < 0)
        throw SettingsError(
            QStringLiteral("не удалось инициализировать криптографическую библиотеку"));
}

// Reads the key; false when the file does not exist. Throws when it exists but is not a key.
bool readKey(const QString &keyFile, Key &key)
{
    const QByteArray name = QFile::encodeName(keyFile);
    // Without blocking: a FIFO in the key's place must not hold the load (it is no key).
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        throw SettingsError(QStringLiteral("%1: не удалось открыть файл ключа: %2")
                                .arg(keyFile, SystemErrorText(errno)));
    }
    struct stat st {
    };
    ssize_t got = -1;
    const bool known = ::fstat(fd, &st) == 0;
    // One that others may write could be a key of theirs, under which the words saved next
    // would be theirs to read.
    const KeyFileFault fault = known ? KeyFileFaultOf(st.st_uid, st.st_mode) : KeyFileFault::None;
    if (known && S_ISREG(st.st_mode) && fault != KeyFileFault::None) {
        ::close(fd);
        throw SettingsError(
            fault == KeyFileFault::NotOwn
                ? QStringLiteral(
                      "%1: файл ключа принадлежит не этому пользователю, он не используется")
                      .arg(keyFile)
                : QStringLiteral("%1: файл ключа могут читать или менять другие пользователи "
                                 "(права %2), он не используется; закройте его (chmod 600), "
                                 "если его никто не мог прочесть, или удалите его и введите "
                                 "секретные слова заново")
                      .arg(keyFile)
                      .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
    if (known && S_ISREG(st.st_mode) && st.st_size == off_t(key.size()))
        got = ::read(fd, key.data(), key.size());
    ::close(fd);
    if (got != ssize_t(key.size()))
        throw SettingsError(QStringLiteral("%1: файл ключа повреждён (в нём должно быть байт: %2)")
                                .arg(keyFile)
                                .arg(key.size()));
    return true;
}

// Makes a new random key file unless another process made one first; either way the key in
// the file afterwards is returned. link() publishes the complete file under its name without
// ever replacing an existing key, which would make stored secrets unreadable.
void createKey(const QString &keyFile, Key &key)
{
    const QString dir = QFileInfo(keyFile).absolutePath();
    MakePrivateDirs(dir);
    randombytes_buf(key.data(), key.size());
    const QByteArray tmp =
        WritePrivateTempFile(keyFile, reinterpret_cast<const char *>(key.data()),
                             qsizetype(key.size()), QStringLiteral("файл ключа"));
    const bool linked = ::link(tmp.constData(), QFile::encodeName(keyFile).constData()) == 0;
    const int err = errno;
    ::unlink(tmp.constData());
    if (!linked && err == EEXIST) {
        if (!readKey(keyFile, key))
            throw SettingsError(QStringLiteral("%1: файл ключа исчез").arg(keyFile));
        return;
    }
    if (!linked)
        throw SettingsError(QStringLiteral("%1: не удалось записать файл ключа: %2")
                                .arg(keyFile, SystemErrorText(err)));
    SyncDirectory(dir);
}

} // namespace

QString SecretKeyPath(const QString &settingsFile)
{
    return QFileInfo(settingsFile).absoluteDir().filePath(QStringLiteral("secret.key"));
}

QByteArray ProtectSecret(const QByteArray &plain, const QString &keyFile)
{
    initSodium();
    KeyGuard k;
    if (!readKey(keyFile, k.key))
        createKey(keyFile, k.key);
    // A 5-byte word takes 24 + 16 + 5 = 45 bytes.
    QByteArray blob(qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) +
                        plain.size(),
                    Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(blob.data());
    // A nonce must not repeat under one key, so each call draws a new one; equal words therefore
    // give different blobs.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char *>(plain.constData()),
                          static_cast<unsigned long long>(plain.size()), nonce, k.key.data());
    return blob;
}

QByteArray UnprotectSecret(const QByteArray &blob, const QString &keyFile)
{
    initSodium();
    constexpr qsizetype overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    if (blob.size() < overhead)
        throw SettingsError(
            QStringLiteral("защищённые данные слишком коротки (байт: %1)").arg(blob.size()));
    KeyGuard k;
    if (!readKey(keyFile, k.key))
        throw SettingsError(QStringLiteral("%1: файла ключа нет, поэтому защищённый секрет "
                                           "не расшифровать")
                                .arg(keyFile));
    QByteArray plain(blob.size() - overhead, Qt::Uninitialized);
    const auto *nonce = reinterpret_cast<const unsigned char *>(blob.constData());
    if (crypto_secretbox_open_easy(
            reinterpret_cast<unsigned char *>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
            static_cast<unsigned long long>(blob.size() - qsizetype(crypto_secretbox_NONCEBYTES)),
            nonce, k.key.data()) != 0)
        throw SettingsError(QStringLiteral("%1: защищённый секрет не расшифровывается этим "
                                           "ключом (зашифрован другим ключом или повреждён)")
                                .arg(keyFile));
    return plain;
}
