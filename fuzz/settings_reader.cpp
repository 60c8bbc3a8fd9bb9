// Fuzz target: Settings.xml as any file the user's folder may hold, read by the settings object. What it
// reads must survive its own write: the written file has the fixed layout, holds the values as read, and
// reading and writing it again gives the same file byte for byte.
#include "fuzz/support/FuzzSupport.h"
#include "settings/KZ_XML_Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <cstddef>
#include <cstdint>

namespace {

QTemporaryDir *home;
QString settingsPath;

struct Values
{
    QString path;
    QString name;
};

QByteArray readFile()
{
    QFile file(settingsPath);
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    return file.readAll();
}

void writeFile(const QByteArray &content)
{
    QFile file(settingsPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        std::abort();
}

// Reads the file into a settings object, takes its values and lets it write the file again.
Values readAndWrite()
{
    KZ_XML_Settings settings;
    return Values{settings.getPathHexFile(), settings.getUsbDevName()};
}

// The written layout: declaration, Settings with the three value elements in order, nothing else.
void checkLayout(const QByteArray &written, const Values &values)
{
    FUZZ_CHECK(written.startsWith("<?xml version=\"1.0\"?>\n<Settings>\n    <SettingsPathHexFile>") &&
                   written.endsWith("</SettingsDebugComMode>\n</Settings>\n"),
               "written file does not have the settings layout");
    QXmlStreamReader reader(written);
    QStringList names;
    QStringList texts;
    reader.readNextStartElement();
    FUZZ_CHECK(reader.name() == QLatin1String("Settings"), "root element is not Settings");
    while (reader.readNextStartElement()) {
        names << reader.name().toString();
        texts << reader.readElementText();
    }
    FUZZ_CHECK(!reader.hasError(), "written file is not well-formed XML");
    FUZZ_CHECK(names ==
                   QStringList({QStringLiteral("SettingsPathHexFile"), QStringLiteral("SettingsUsbDevName"),
                                QStringLiteral("SettingsDebugComMode")}),
               "written file does not hold the three value elements in order");
    FUZZ_CHECK(texts.at(0) == values.path, "written HEX path differs from the one read");
    FUZZ_CHECK(texts.at(1) == values.name, "written device name differs from the one read");
    static const QRegularExpression mode(QStringLiteral("^ [0-9]+$"));
    FUZZ_CHECK(mode.match(texts.at(2)).hasMatch(), "written mode is not a blank and a decimal number");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    FuzzSupport::silenceLog();
    new QCoreApplication(*argc, *argv);
    // The settings live below a private home folder, never in the user's own.
    home = new QTemporaryDir;
    qputenv("HOME", QFile::encodeName(home->path()));
    QStandardPaths::setTestModeEnabled(true);
    const QString folder = QStandardPaths::standardLocations(QStandardPaths::AppDataLocation).value(0);
    if (folder.isEmpty() || !QDir().mkpath(folder))
        std::abort();
    settingsPath = folder + QStringLiteral("/Settings.xml");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    writeFile(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    const Values first = readAndWrite();
    const QByteArray written = readFile();
    checkLayout(written, first);

    const Values second = readAndWrite();
    FUZZ_CHECK(second.path == first.path && second.name == first.name,
               "values changed on the way through the file");
    FUZZ_CHECK(readFile() == written, "writing what was read does not give the same file");
    return 0;
}
