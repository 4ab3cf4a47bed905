// The session autostart entry: Exec quoting, writing, rewriting and removing it, and leaving
// an entry that is not ours alone. Real desktop tools check the result where the machine has
// them: desktop-file-validate reads the file, gio launches the program through it.

#include "platform/autostart.h"
#include "platform/regstore.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace
{
// An unreadable or missing file gives the same empty array as an empty one, so callers that must
// tell them apart check QFile::exists() too.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The parent directory must exist already. A failed QVERIFY here returns from this helper only:
// the test is marked failed, but its caller runs on.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// Gives the first Exec value exactly as stored, with quotes and escapes still in place, so it
// compares directly with what quoting expects. Null when the file or the line is missing.
QString execLine(const QString &entry)
{
    for (const QByteArray &line : readAll(entry).split('\n'))
        if (line.startsWith("Exec="))
            return QString::fromUtf8(line.mid(5));
    return {};
}
} // namespace

class TestAutostart : public QObject
{
    Q_OBJECT

private slots:
    void quoting_data();
    void quoting();
    void pathFromEnvironment();
    void writeRewriteRemove();
    void foreignEntryLeftAlone();
    void unwritableDirectoryIsAnError();
    void launchesThroughRealLauncher_data();
    void launchesThroughRealLauncher();
};

void TestAutostart::quoting_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("exec"); // as it stands in the file

    QTest::newRow("plain path stays bare") << "/usr/bin/linvar"
                                           << "/usr/bin/linvar";
    QTest::newRow("blank") << "/opt/my apps/linvar"
                           << "\"/opt/my apps/linvar\"";
    // The file holds a backslash and the letter t, not a tab. This escape belongs to the entry's
    // string values, so its backslash is not doubled the way those before quoted characters are.
    QTest::newRow("tab") << "/a\tb"
                         << "\"/a\\tb\"";
    QTest::newRow("newline") << "/a\nb"
                             << "\"/a\\nb\"";
    // Two layers apply in turn: quoting turns " into \", then string escaping doubles that
    // backslash, so the file holds \\" between the outer quotes.
    QTest::newRow("double quote") << "/a\"b"
                                  << "\"/a\\\\\"b\"";
    QTest::newRow("single quote") << "/it's/linvar"
                                  << "\"/it's/linvar\"";
    // Both layers act on the character itself: one backslash becomes two by quoting and four by
    // string escaping.
    QTest::newRow("backslash") << "/a\\b"
                               << "\"/a\\\\\\\\b\"";
    QTest::newRow("dollar") << "/a$HOME"
                            << "\"/a\\\\$HOME\"";
    QTest::newRow("backtick") << "/a`id`"
                              << "\"/a\\\\`id\\\\`\"";
    // A single % would start a field code such as %f, so it is doubled. That alone does not call
    // for quotes.
    QTest::newRow("percent, bare") << "/100%/linvar"
                                   << "/100%%/linvar";
    QTest::newRow("percent, quoted") << "/a b/%f"
                                     << "\"/a b/%%f\"";
    // These characters need the surrounding quotes but no backslash inside them, unlike the dollar
    // and the backtick.
    QTest::newRow("shell characters") << "/a;b&c|d<e>f*g?h#i(j)~k"
                                      << "\"/a;b&c|d<e>f*g?h#i(j)~k\"";
    QTest::newRow("cyrillic needs no quotes") << "/home/пользователь/linvar"
                                              << "/home/пользователь/linvar";
    QTest::newRow("equals and comma need none") << "/a=b,c"
                                                << "/a=b,c";
}

void TestAutostart::quoting()
{
    QFETCH(QString, path);
    QFETCH(QString, exec);
    QCOMPARE(DesktopExecQuote(path), exec);
}

void TestAutostart::pathFromEnvironment()
{
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/x/conf");
    QCOMPARE(AutostartEntryPath(), QStringLiteral("/x/conf/autostart/linvar.desktop"));
    qputenv("XDG_CONFIG_HOME", "relative/conf"); // invalid: the default applies
    QCOMPARE(AutostartEntryPath(), QDir::homePath() + "/.config/autostart/linvar.desktop");
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(AutostartEntryPath(), QDir::homePath() + "/.config/autostart/linvar.desktop");
    // A null value means the variable was unset before, which is the state already reached here;
    // one set to an empty string is not null and is put back.
    if (!saved.isNull())
        qputenv("XDG_CONFIG_HOME", saved);
}

void TestAutostart::writeRewriteRemove()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString entry = dir.filePath("config/autostart/linvar.desktop"); // no directory yet

    // Removing must cope with a missing parent directory as well as a missing file.
    QCOMPARE(RemoveAutostartEntry(entry), AutostartResult::Absent);
    QVERIFY(!QFile::exists(entry));

    QCOMPARE(WriteAutostartEntry(entry, "/opt/linvar/bin/linvar"), AutostartResult::Written);
    QCOMPARE(execLine(entry), QStringLiteral("/opt/linvar/bin/linvar"));
    QVERIFY(IsOurAutostartEntry(entry));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(entry).constData(), &st), 0);
    // The mask drops the file type bits, which stat reports in the same field.
    QCOMPARE(st.st_mode & 0777, 0644u);

    // Started again from elsewhere: the entry follows the program; nothing else is left over.
    QCOMPARE(WriteAutostartEntry(entry, "/home/u/new place/linvar"), AutostartResult::Written);
    QCOMPARE(execLine(entry), QStringLiteral("\"/home/u/new place/linvar\""));
    // Hidden files are listed too, so a temporary file left behind by either write would make the
    // lists differ.
    QCOMPARE(QDir(dir.filePath("config/autostart")).entryList(QDir::Files | QDir::Hidden),
             QStringList{"linvar.desktop"});

    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    if (!validator.isEmpty()) {
        QProcess p;
        p.start(validator, {entry});
        QVERIFY(p.waitForFinished(20000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardOutput() + p.readAllStandardError());
    } else {
        qWarning("desktop-file-validate not installed: the entry's format is not cross-checked");
    }

    QCOMPARE(RemoveAutostartEntry(entry), AutostartResult::Removed);
    QVERIFY(!QFile::exists(entry));
    QCOMPARE(RemoveAutostartEntry(entry), AutostartResult::Absent);
}

void TestAutostart::foreignEntryLeftAlone()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir().mkpath(dir.filePath("autostart")));
    const QString entry = dir.filePath("autostart/linvar.desktop");
    // The user's own entry, say with options of their own; it even names our marker's key
    // in a comment and with another value.
    const QByteArray theirs = "[Desktop Entry]\nType=Application\nName=My linvar\n"
                              "Exec=/usr/local/bin/linvar --mine\n"
                              "# X-Linvar-Autostart=true\nX-Linvar-Autostart=false\n";
    writeFile(entry, theirs);

    // The text "X-Linvar-Autostart=true" does occur in the file, but only in a comment, so a plain
    // search for it would wrongly claim the entry.
    QVERIFY(!IsOurAutostartEntry(entry));
    QCOMPARE(WriteAutostartEntry(entry, "/usr/bin/linvar"), AutostartResult::Foreign);
    QCOMPARE(readAll(entry), theirs);
    QCOMPARE(RemoveAutostartEntry(entry), AutostartResult::Foreign);
    QCOMPARE(readAll(entry), theirs);
    QCOMPARE(QDir(dir.filePath("autostart")).entryList(QDir::Files | QDir::Hidden),
             QStringList{"linvar.desktop"});
}

void TestAutostart::unwritableDirectoryIsAnError()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A regular file in the directory's place makes the write fail even for root, whom permission
    // bits would not stop.
    writeFile(dir.filePath("autostart"), "a file where the directory belongs\n");
    QVERIFY_THROWS_EXCEPTION(SettingsError,
                             WriteAutostartEntry(dir.filePath("autostart/linvar.desktop"), "/x"));
    // Nothing can exist below a regular file, so removal reports that there is no entry instead of
    // throwing.
    QCOMPARE(RemoveAutostartEntry(dir.filePath("autostart/linvar.desktop")),
             AutostartResult::Absent);
}

void TestAutostart::launchesThroughRealLauncher_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("blanks") << "my programs";
    QTest::newRow("quotes") << "the \"best\" 'tools'";
    // If a shell expanded $HOME or `id` on the way, the path would change and the program would
    // not be found.
    QTest::newRow("shell characters") << "a$HOME`id`;&|<>*?#()~";
    QTest::newRow("backslash") << "back\\slash";
    // No row with '%': GLib looks for the program under the Exec line's first word before it
    // turns "%%" into "%", so it cannot start a program whose path holds one, however quoted.
}

// gio reads the entry the way the desktop's autostart does (GLib's desktop-entry code) and
// starts what its Exec line names: the program at that exact path must run.
void TestAutostart::launchesThroughRealLauncher()
{
    QFETCH(QString, folder);
    const QString gio = QStandardPaths::findExecutable("gio");
    if (gio.isEmpty())
        QSKIP("gio (libglib2.0-bin) not installed: the Exec line is not launched");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString programDir = dir.filePath(folder);
    QVERIFY(QDir().mkpath(programDir));
    const QString program = programDir + "/linvar";
    const QString marker = dir.filePath("started");
    // The script records the path it was started by, without a trailing newline, so the marker can
    // be compared whole. The marker's location comes through the environment because the Exec line
    // names only the program.
    writeFile(program, "#!/bin/sh\nprintf '%s' \"$0\" > \"$LINVAR_TEST_MARKER\"\n");
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString entry = dir.filePath("autostart/linvar.desktop");
    QCOMPARE(WriteAutostartEntry(entry, program), AutostartResult::Written);

    QProcess launcher;
    // Starting from a copy of the system environment keeps PATH and the session's variables for
    // gio; the program inherits the added one through it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LINVAR_TEST_MARKER", marker);
    launcher.setProcessEnvironment(env);
    launcher.start(gio, {"launch", entry});
    QVERIFY(launcher.waitForFinished(20000));
    QVERIFY2(launcher.exitCode() == 0, launcher.readAllStandardError());
    // gio may exit before the program has run, and the shell creates the marker before printf
    // fills it, so the wait is for content and not just for the file.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker) && !readAll(marker).isEmpty(), 10000);
    QCOMPARE(QString::fromUtf8(readAll(marker)), program);
}

// Runs on QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
