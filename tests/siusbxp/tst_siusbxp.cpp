// The `siusbxp` back end: loading SiUSBXp.dll (found, missing, another bitness, lacking operations), the
// bridge over libraries that fail or answer oddly, and over the stand-in's simulated boards up to a whole
// flash through the device worker.
#include "FakeLibrary.h"
#include "firmware/UpdateOutcome.h"
#include "siusbxp/SiUsbXpBridge.h"
#include "siusbxp/SiUsbXpLibrary.h"
#include "tests/support/FlashImages.h"
#include "usb/KZ_SI_USBXpressDev.h"
#include "usb/bridge/SerialisedBridge.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

Q_DECLARE_METATYPE(UpdateOutcome::Kind)

namespace {

constexpr int WaitMs = 60000;

// A path of the build (a Linux path) as the Windows program opens it: Wine's drive Z: is the root.
QString windowsPath(const char *path)
{
    // Example: a build path /tmp/x/lib.dll becomes Z:\tmp\x\lib.dll, because toNativeSeparators
    // turns the slashes into backslashes on Windows.
    return QDir::toNativeSeparators(QStringLiteral("Z:") + QString::fromUtf8(path));
}

// The path at which the library is placed and looked for in a folder, with native separators so it
// can be compared with the path the loader reports.
QString libraryIn(const QTemporaryDir &folder)
{
    return QDir::toNativeSeparators(folder.filePath(QStringLiteral("SiUSBXp.dll")));
}

// The headers of a 32-bit Windows DLL (machine i386, PE32 optional header), nothing behind them: what a
// 64-bit program meets when the user copied the vendor's 32-bit library.
QByteArray pe32Headers()
{
    // 512 zero bytes; every field not set below stays zero, and the PE header starts at offset
    // 0x40.
    QByteArray file(0x200, '\0');
    // Writes little-endian, as the PE format stores its fields; at is a byte offset into file.
    auto put16 = [&file](int at, quint16 value) { qToLittleEndian(value, file.data() + at); };
    auto put32 = [&file](int at, quint32 value) { qToLittleEndian(value, file.data() + at); };
    file[0] = 'M';
    file[1] = 'Z';
    // The DOS header's pointer at 0x3C sends the reader to the PE signature right after the DOS
    // header, at 0x40.
    put32(0x3C, 0x40);
    std::memcpy(file.data() + 0x40, "PE\0\0", 4);
    put16(0x44, 0x014C);          // i386
    put16(0x46, 0);               // no sections
    put16(0x54, 0xE0);            // size of the PE32 optional header
    put16(0x56, 0x2102);          // executable, 32-bit machine, DLL
    // The optional header begins 24 bytes after 0x40 (4 for the signature, 20 for the file
    // header), so the offsets below are counted from 0x58.
    put16(0x58, 0x010B);          // PE32
    put32(0x58 + 28, 0x10000000); // image base
    put32(0x58 + 32, 0x1000);     // section alignment
    put32(0x58 + 36, 0x200);      // file alignment
    put16(0x58 + 40, 4);          // operating system version
    put16(0x58 + 48, 4);          // subsystem version
    put32(0x58 + 56, 0x1000);     // size of image
    put32(0x58 + 60, 0x200);      // size of headers
    put16(0x58 + 68, 2);          // Windows GUI subsystem
    put32(0x58 + 92, 16);         // data directories
    return file;
}

bool placeLibrary(const QString &kind, const QString &path)
{
    if (kind == QLatin1String("stand-in"))
        return QFile::copy(windowsPath(ZELVAN_STANDIN_DLL), path);
    if (kind == QLatin1String("partial"))
        return QFile::copy(windowsPath(ZELVAN_PARTIAL_DLL), path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = kind == QLatin1String("pe32") ? pe32Headers() : QByteArray(4096, 'x');
    // A short write counts as a failure, so a test never goes on to load a truncated file.
    return file.write(bytes) == bytes.size();
}

// The environment variables a test sets for the stand-in, put back as they were when it ends.
class ScopedEnvironment
{
public:
    // Only the first set of a name saves its earlier value, so setting the same name twice still
    // puts back what was there before the test.
    void set(const char *name, const QByteArray &value)
    {
        if (!m_Saved.contains(name))
            m_Saved.insert(name,
                           qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        qputenv(name, value);
    }
    // Puts back every saved name; a name that was unset before is unset again rather than left set
    // to an empty value.
    ~ScopedEnvironment()
    {
        for (auto saved = m_Saved.cbegin(); saved != m_Saved.cend(); ++saved) {
            if (saved.value())
                qputenv(saved.key().constData(), *saved.value());
            else
                qunsetenv(saved.key().constData());
        }
    }

private:
    // Earlier value per variable name; nullopt means the variable was not set.
    QMap<QByteArray, std::optional<QByteArray>> m_Saved;
};

// The stand-in loaded afresh from a folder of its own, so it takes the environment set before, with the
// back end over it. The stand-in keeps its boards until the library is let go.
struct StandInRig
{
    explicit StandInRig(const QByteArray &boards, const QByteArray &setup = QByteArray(),
                        const QByteArray &unplugAfter = QByteArray())
    {
        environment.set("ZELVAN_VIRTUAL_BOARDS", boards);
        environment.set("ZELVAN_VIRTUAL_TIME", "instant");
        environment.set("ZELVAN_VIRTUAL_SETUP", setup.isEmpty() ? QByteArray(" ") : setup);
        // Each rig has its own flash folder, so flash written by one test never shows up in
        // another.
        environment.set("ZELVAN_VIRTUAL_FLASH_DIR", QDir::toNativeSeparators(flashFolder.path()).toUtf8());
        environment.set("ZELVAN_STANDIN_UNPLUG_AFTER",
                        unplugAfter.isEmpty() ? QByteArray("-1") : unplugAfter);
        // The DLL is copied into this rig's own temporary folder, so it is loaded afresh and not
        // reused from an earlier rig.
        if (placeLibrary(QStringLiteral("stand-in"), libraryIn(folder)))
            library = loadSiUsbXp(QDir::toNativeSeparators(folder.path()));
        if (library.module)
            bridge = std::make_unique<SiUsbXpBridge>(library.functions, library.module);
    }
    // Lets the library go, which keeps its boards' flash in the flash folder.
    void unload()
    {
        // The bridge goes first because it was built from the module and functions that the next
        // line releases.
        bridge.reset();
        library = SiUsbXpLibrary();
    }

    // Declared first, so it is destroyed last: the variables are put back only after the bridge,
    // the library and both folders are gone.
    ScopedEnvironment environment;
    QTemporaryDir folder;
    QTemporaryDir flashFolder;
    SiUsbXpLibrary library;
    // Null when the library did not load.
    std::unique_ptr<SiUsbXpBridge> bridge;
};

// A bridge over FakeLibrary's functions with no module; because init resets the fake before each
// test, every bridge starts from the fake's defaults.
SiUsbXpBridge fakeBridge()
{
    return SiUsbXpBridge(FakeLibrary::functions(), nullptr);
}

} // namespace

// Each slot is one test, and a _data slot feeds rows to the slot of the same name; QtTest runs
// init before each test function and before each of its rows.
class TestSiUsbXp : public QObject
{
    Q_OBJECT

private slots:
    void init() { FakeLibrary::reset(); }

    void standInExportsExactlyTheElevenNames();
    void loading_data();
    void loading();

    void statusesPassThrough_data();
    void statusesPassThrough();
    void openWithoutAHandleIsAFailedOpen_data();
    void openWithoutAHandleIsAFailedOpen();
    void productStringsNeverOverrun_data();
    void productStringsNeverOverrun();
    void readAsksOnlyForWhatIsQueued_data();
    void readAsksOnlyForWhatIsQueued();
    void handlesNotOpenNeverReachTheLibrary();
    void argumentsRefusedBeforeTheLibrary_data();
    void argumentsRefusedBeforeTheLibrary();

    void standInBoardsListOpenAndClose();
    void readNeverWaitsOnTheStandIn();
    void unplugPassesTheBusError();
    void workerFlashesThroughTheStandIn_data();
    void workerFlashesThroughTheStandIn();
};

void TestSiUsbXp::standInExportsExactlyTheElevenNames()
{
    // Loaded as data: its exports are read from the export directory, not looked up by name, so a
    // decorated or extra name shows.
    HMODULE module = LoadLibraryExW(reinterpret_cast<LPCWSTR>(windowsPath(ZELVAN_STANDIN_DLL).utf16()),
                                    nullptr, DONT_RESOLVE_DLL_REFERENCES);
    QVERIFY(module);
    // The module handle is the base address of the mapped image, so every RVA below is added to
    // it.
    const auto *base = reinterpret_cast<const char *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    // FileHeader has the same layout in the 32- and 64-bit structures, so the machine check is
    // valid before the 64-bit layout is trusted.
    const auto *headers = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
    QCOMPARE(headers->FileHeader.Machine, quint16(IMAGE_FILE_MACHINE_AMD64));
    const IMAGE_DATA_DIRECTORY &entry = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // A zero address means the DLL has no export table at all.
    QVERIFY(entry.VirtualAddress != 0);
    const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + entry.VirtualAddress);
    // AddressOfNames is the RVA of an array of NumberOfNames RVAs, each pointing to a
    // NUL-terminated name.
    const auto *nameOffsets = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    QStringList names;
    for (DWORD index = 0; index < exports->NumberOfNames; ++index)
        names.append(QString::fromLatin1(base + nameOffsets[index]));
    // Freed only after the names have been copied into QStrings, since they point into the mapped
    // image.
    FreeLibrary(module);

    QStringList expected;
    for (const char *name : SiUsbXp::ExportNames)
        expected.append(QString::fromLatin1(name));
    names.sort();
    expected.sort();
    QCOMPARE(names, expected);
}

void TestSiUsbXp::loading_data()
{
    QTest::addColumn<QString>("besideProgram"); // what stands beside the program: nothing or a kind
    QTest::addColumn<bool>("standInOnPath");    // the stand-in in a folder on PATH
    QTest::addColumn<bool>("loads");
    QTest::addColumn<QString>("where");    // the file the line or the loaded path names
    QTest::addColumn<QStringList>("said"); // parts of the line, each one of its "|" alternatives
    QTest::addColumn<QStringList>("unsaid");

    const QString driver = QStringLiteral("the vendor's USBXpress driver package provides it");
    QTest::newRow("beside the program")
        << "stand-in" << false << true << "beside" << QStringList() << QStringList();
    // Nothing stands beside the program, so the loader goes on to PATH and the loaded path must
    // name the elsewhere folder.
    QTest::newRow("on the search path") << "" << true << true << "path" << QStringList() << QStringList();
    QTest::newRow("missing") << "" << false << false << "beside"
                             << QStringList{"SiUSBXp.dll not found: looked beside the program (",
                                            "and on the system's search path", driver}
                             << QStringList();
    // Windows refuses the 32-bit library with error 193, Wine maps it and the machine it names tells.
    const QStringList bitness{"cannot be loaded: it is no 64-bit library (", "this program is 64-bit",
                              driver};
    // A part with '|' passes if any one of its alternatives appears; this part matches either
    // "Windows error 193" or "it is a 32-bit x86 library".
    const QStringList x86 = bitness + QStringList{"Windows error 193|it is a 32-bit x86 library"};
    QTest::newRow("32-bit library") << "pe32" << false << false << "beside" << x86 << QStringList();
    // A file with no DOS header at all: this row asks for the error 193 wording alone, with no x86
    // alternative.
    QTest::newRow("no library at all") << "garbage" << false << false << "beside"
                                       << bitness + QStringList{"Windows error 193"} << QStringList();
    // The broken file beside the program is what the user put there: it is named, not passed over.
    QTest::newRow("32-bit beside, 64-bit on the path")
        << "pe32" << true << false << "beside" << x86 << QStringList();
    // The failure must name the missing operations, and the unsaid list checks that it does not
    // also name SI_Open or SI_Read.
    QTest::newRow("operations missing")
        << "partial" << false << false << "beside"
        << QStringList{"lacks SI_CheckRXQueue, SI_WriteLatch, so it is not the USBXpress library", driver}
        << QStringList{"SI_Open", "SI_Read"};
}

// Builds each row's folders and loads from the program folder. It then either checks that all
// eleven function pointers are set and the path is the expected one, or checks that the failure is
// a single line naming the file and meeting the said and unsaid parts.
void TestSiUsbXp::loading()
{
    QFETCH(QString, besideProgram);
    QFETCH(bool, standInOnPath);
    QFETCH(bool, loads);
    QFETCH(QString, where);
    QFETCH(QStringList, said);
    QFETCH(QStringList, unsaid);

    // Fresh folders for each row, so no library placed by an earlier row can be found.
    QTemporaryDir program;
    QTemporaryDir elsewhere;
    if (!besideProgram.isEmpty())
        QVERIFY(placeLibrary(besideProgram, libraryIn(program)));
    ScopedEnvironment environment;
    if (standInOnPath) {
        QVERIFY(placeLibrary(QStringLiteral("stand-in"), libraryIn(elsewhere)));
        // The folder goes at the front of PATH, joined with ';' as on Windows, and PATH is put
        // back when environment goes out of scope.
        environment.set("PATH", QDir::toNativeSeparators(elsewhere.path()).toUtf8() + ';' + qgetenv("PATH"));
    }

    const SiUsbXpLibrary library = loadSiUsbXp(QDir::toNativeSeparators(program.path()));
    // where picks which folder's file the result must name: the program folder or elsewhere.
    const QString file = libraryIn(where == QLatin1String("beside") ? program : elsewhere);
    if (loads) {
        QVERIFY2(library.failure.isEmpty(), qPrintable(library.failure));
        QVERIFY(library.module);
        // Compared in lower case because Windows paths ignore case and the loader may report the
        // path in a different case.
        QCOMPARE(library.path.toLower(), file.toLower());
        const SiUsbXp::Functions &functions = library.functions;
        for (const void *function :
             {(void *)functions.getNumDevices, (void *)functions.getProductString, (void *)functions.open,
              (void *)functions.close, (void *)functions.read, (void *)functions.write,
              (void *)functions.checkRxQueue, (void *)functions.flushBuffers, (void *)functions.setBaudRate,
              (void *)functions.setLineControl, (void *)functions.writeLatch})
            QVERIFY(function);
        return;
    }
    QVERIFY(!library.module);
    QVERIFY(!library.failure.contains(QLatin1Char('\n')));
    // Case-insensitive for the same reason as the path comparison above.
    QVERIFY2(library.failure.contains(file, Qt::CaseInsensitive), qPrintable(library.failure));
    for (const QString &part : said) {
        const QStringList alternatives = part.split(QLatin1Char('|'));
        QVERIFY2(
            std::any_of(alternatives.cbegin(), alternatives.cend(),
                        [&](const QString &alternative) { return library.failure.contains(alternative); }),
            qPrintable(library.failure));
    }
    for (const QString &part : unsaid)
        QVERIFY2(!library.failure.contains(part), qPrintable(library.failure));
}

// Statuses the fake returns, including 0x42, which has no name in Bridge; each must come back
// unchanged.
void TestSiUsbXp::statusesPassThrough_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("SI_READ_TIMED_OUT") << Bridge::ReadTimedOut;
    QTest::newRow("SI_SYSTEM_ERROR_CODE") << Bridge::SystemErrorCode;
    QTest::newRow("SI_DEVICE_IO_FAILED") << Bridge::DeviceIoFailed;
    QTest::newRow("SI_DEVICE_NOT_FOUND") << Bridge::DeviceNotFound;
    QTest::newRow("a value the program does not name") << 0x42;
}

// Opens one handle while the fake still succeeds, then makes every later library call return
// status. Each bridge call must return that status as it is, including the second open that fails.
void TestSiUsbXp::statusesPassThrough()
{
    QFETCH(int, status);
    SiUsbXpBridge bridge = fakeBridge();
    FakeLibrary &fake = FakeLibrary::instance();
    Bridge::Handle handle = Bridge::NoHandle;
    QCOMPARE(bridge.open(0, &handle), Bridge::Success);
    fake.status = status;
    // Ten queued bytes give the read something to ask for, so it reaches the library instead of
    // returning early.
    fake.queued = 10;

    Bridge::Handle second = Bridge::NoHandle;
    quint32 count = 0;
    quint32 queueStatus = 0;
    char text[Bridge::ProductStringSize];
    char bytes[16] = {};
    QCOMPARE(bridge.open(1, &second), status);
    // A failed open leaves the caller's handle at NoHandle.
    QCOMPARE(second, Bridge::NoHandle);
    QCOMPARE(bridge.getNumDevices(&count), status);
    QCOMPARE(bridge.getProductString(0, text, Bridge::ProductDescription), status);
    QCOMPARE(bridge.read(handle, bytes, sizeof bytes, &count, nullptr), status);
    QCOMPARE(bridge.write(handle, bytes, sizeof bytes, &count, nullptr), status);
    QCOMPARE(bridge.checkRxQueue(handle, &count, &queueStatus), status);
    QCOMPARE(bridge.flushBuffers(handle, Bridge::Flush, Bridge::Flush), status);
    QCOMPARE(bridge.setBaudRate(handle, Bridge::BoardBaudRate), status);
    QCOMPARE(bridge.setLineControl(handle, Bridge::LineControl8E1), status);
    QCOMPARE(bridge.writeLatch(handle, Bridge::LatchReset, 0), status);
    QCOMPARE(bridge.close(handle), status);
    // The handle is gone whatever the library said of its close.
    QCOMPARE(bridge.close(handle), Bridge::InvalidHandle);
}

void TestSiUsbXp::openWithoutAHandleIsAFailedOpen_data()
{
    QTest::addColumn<quintptr>("opened");
    QTest::newRow("null") << quintptr(0);
    QTest::newRow("INVALID_HANDLE_VALUE") << quintptr(INVALID_HANDLE_VALUE);
}

// An SI_Open that reports success with a null or invalid handle becomes DeviceNotFound and a
// critical log message, and the bridge keeps no entry for it.
void TestSiUsbXp::openWithoutAHandleIsAFailedOpen()
{
    QFETCH(quintptr, opened);
    SiUsbXpBridge bridge = fakeBridge();
    FakeLibrary &fake = FakeLibrary::instance();
    fake.openedHandle = HANDLE(opened);
    Bridge::Handle handle = Bridge::NoHandle;
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("SI_Open of device 2 reported success without a "
                                                           "handle; the device is taken as not opened"));
    QCOMPARE(bridge.open(2, &handle), Bridge::DeviceNotFound);
    QCOMPARE(handle, Bridge::NoHandle);
    // Nothing is left open that a later call could reach.
    const int calls = fake.calls;
    QCOMPARE(bridge.close(handle), Bridge::InvalidHandle);
    QCOMPARE(bridge.setBaudRate(1, Bridge::BoardBaudRate), Bridge::InvalidHandle);
    QCOMPARE(fake.calls, calls);
}

void TestSiUsbXp::productStringsNeverOverrun_data()
{
    QTest::addColumn<QByteArray>("inBuffer"); // what the library leaves in its buffer
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("expected");
    // QByteArray("...", 16) keeps the NUL and the junk after it, so this row checks that the copy
    // stops at the first NUL.
    QTest::newRow("a text with its NUL")
        << QByteArray("Zelvan Mini\0junk", 16) << Bridge::Success << QByteArray("Zelvan Mini");
    // The library fills its whole buffer with no terminator; the caller still gets at most
    // ProductStringSize - 1 characters and a NUL.
    QTest::newRow("the whole buffer without a NUL")
        << QByteArray(int(SiUsbXp::ProductStringBufferSize), 'A') << Bridge::Success
        << QByteArray(Bridge::ProductStringSize - 1, 'A');
    QTest::newRow("empty") << QByteArray(1, '\0') << Bridge::Success << QByteArray();
    // On failure the caller's buffer reads as empty, even though the library left bytes in its
    // own.
    QTest::newRow("failed, with bytes left behind")
        << QByteArray("half") << Bridge::DeviceNotFound << QByteArray();
}

// The caller's buffer is ProductStringSize bytes followed by 64 guard bytes of 0xEE. The result is
// read up to its first NUL, and every guard byte must be unchanged.
void TestSiUsbXp::productStringsNeverOverrun()
{
    QFETCH(QByteArray, inBuffer);
    QFETCH(int, status);
    QFETCH(QByteArray, expected);
    SiUsbXpBridge bridge = fakeBridge();
    FakeLibrary &fake = FakeLibrary::instance();
    fake.productString = inBuffer;
    fake.status = status;
    // The caller's buffer and guard bytes behind it.
    QByteArray buffer(Bridge::ProductStringSize + 64, char(0xEE));
    QCOMPARE(bridge.getProductString(0, buffer.data(), Bridge::ProductSerialNumber), status);
    // Reading up to the first NUL works only because the bridge terminates the string within the
    // first ProductStringSize bytes.
    QCOMPARE(QByteArray(buffer.constData()), expected);
    QCOMPARE(buffer.mid(Bridge::ProductStringSize), QByteArray(64, char(0xEE)));
}

void TestSiUsbXp::readAsksOnlyForWhatIsQueued_data()
{
    QTest::addColumn<quint32>("queued");
    QTest::addColumn<quint32>("wanted");
    QTest::addColumn<quint32>("claimed"); // what the library says it read; 0: as many as asked
    QTest::addColumn<quint32>("asked");   // what the library was asked for; 0: it was not asked
    QTest::addColumn<quint32>("returned");
    // Example: 5 bytes queued and 4096 wanted, so the library is asked for 5 and the caller gets
    // 5.
    QTest::newRow("fewer queued than wanted") << 5u << 4096u << 0u << 5u << 5u;
    QTest::newRow("more queued than wanted") << 5000u << 4096u << 0u << 4096u << 4096u;
    // Nothing queued: the library is not asked at all, and the read succeeds with a count of 0.
    QTest::newRow("nothing queued") << 0u << 4096u << 0u << 0u << 0u;
    // The library claims 9999 bytes when it was asked for 5; the caller still gets only 5.
    QTest::newRow("the library claims more than asked") << 5u << 4096u << 9999u << 5u << 5u;
}

// The bridge checks the queue first and asks the library for the smaller of queued and wanted, so
// a read never waits for bytes that have not arrived. got starts at 12345 so a count the bridge
// never wrote would show.
void TestSiUsbXp::readAsksOnlyForWhatIsQueued()
{
    QFETCH(quint32, queued);
    QFETCH(quint32, wanted);
    QFETCH(quint32, claimed);
    QFETCH(quint32, asked);
    QFETCH(quint32, returned);
    SiUsbXpBridge bridge = fakeBridge();
    FakeLibrary &fake = FakeLibrary::instance();
    Bridge::Handle handle = Bridge::NoHandle;
    QCOMPARE(bridge.open(0, &handle), Bridge::Success);
    fake.queued = queued;
    fake.readClaims = claimed;
    QByteArray buffer(int(wanted), '\0');
    quint32 got = 12345;
    QCOMPARE(bridge.read(handle, buffer.data(), wanted, &got, nullptr), Bridge::Success);
    QCOMPARE(fake.readAsked, asked);
    QCOMPARE(got, returned);
}

// The bridge hands out handles of its own, each mapped to a library handle. Two opens give
// distinct handles over 0x100 and 0x200, and fake.lastHandle shows which library handle a call
// reached.
void TestSiUsbXp::handlesNotOpenNeverReachTheLibrary()
{
    SiUsbXpBridge bridge = fakeBridge();
    FakeLibrary &fake = FakeLibrary::instance();
    Bridge::Handle first = Bridge::NoHandle;
    Bridge::Handle second = Bridge::NoHandle;
    fake.openedHandle = HANDLE(0x100);
    QCOMPARE(bridge.open(0, &first), Bridge::Success);
    fake.openedHandle = HANDLE(0x200);
    QCOMPARE(bridge.open(1, &second), Bridge::Success);
    QVERIFY(first != Bridge::NoHandle && second != Bridge::NoHandle && first != second);
    // Each handle reaches its own library handle; a closed one reaches nothing, and is not handed out
    // again to a later open.
    QCOMPARE(bridge.setBaudRate(second, Bridge::BoardBaudRate), Bridge::Success);
    QCOMPARE(fake.lastHandle, HANDLE(0x200));
    QCOMPARE(bridge.close(first), Bridge::Success);
    QCOMPARE(fake.lastHandle, HANDLE(0x100));
    Bridge::Handle third = Bridge::NoHandle;
    QCOMPARE(bridge.open(0, &third), Bridge::Success);
    // An open after a close gets a new handle, so a stale copy of first cannot reach the newly
    // opened device.
    QVERIFY(third != first);

    const int calls = fake.calls;
    quint32 count = 0;
    quint32 queueStatus = 0;
    char bytes[4] = {};
    // The stale handles are a closed one, NoHandle, the raw library value 0x200 and an arbitrary
    // number. Each of the eight calls must return InvalidHandle without any library call.
    for (Bridge::Handle stale : {first, Bridge::NoHandle, Bridge::Handle(0x200), Bridge::Handle(0xDEAD)}) {
        QCOMPARE(bridge.read(stale, bytes, sizeof bytes, &count, nullptr), Bridge::InvalidHandle);
        QCOMPARE(bridge.write(stale, bytes, sizeof bytes, &count, nullptr), Bridge::InvalidHandle);
        QCOMPARE(bridge.checkRxQueue(stale, &count, &queueStatus), Bridge::InvalidHandle);
        QCOMPARE(bridge.flushBuffers(stale, Bridge::Flush, Bridge::Flush), Bridge::InvalidHandle);
        QCOMPARE(bridge.setBaudRate(stale, Bridge::BoardBaudRate), Bridge::InvalidHandle);
        QCOMPARE(bridge.setLineControl(stale, Bridge::LineControl8N1), Bridge::InvalidHandle);
        QCOMPARE(bridge.writeLatch(stale, Bridge::LatchReset, 0), Bridge::InvalidHandle);
        QCOMPARE(bridge.close(stale), Bridge::InvalidHandle);
    }
    QCOMPARE(fake.calls, calls);
}

void TestSiUsbXp::argumentsRefusedBeforeTheLibrary_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("status");
    QTest::newRow("read, overlapped") << "read-overlapped" << Bridge::FunctionNotSupported;
    QTest::newRow("read, no count") << "read-null" << Bridge::InvalidParameter;
    QTest::newRow("read, length 0") << "read-0" << Bridge::InvalidRequestLength;
    QTest::newRow("write, overlapped") << "write-overlapped" << Bridge::FunctionNotSupported;
    QTest::newRow("write, too long") << "write-long" << Bridge::InvalidRequestLength;
    QTest::newRow("queue check, no count") << "queue-null" << Bridge::InvalidParameter;
    QTest::newRow("count, nowhere to put it") << "count-null" << Bridge::InvalidParameter;
    QTest::newRow("product string, no buffer") << "product-null" << Bridge::InvalidParameter;
    QTest::newRow("product string, unknown option") << "product-option" << Bridge::InvalidParameter;
    QTest::newRow("open, nowhere to put the handle") << "open-null" << Bridge::InvalidParameter;
    QTest::newRow("baud rate below the range") << "baud-low" << Bridge::InvalidBaudRate;
    QTest::newRow("latch bit above the pins") << "latch-high" << Bridge::InvalidParameter;
}

// Each row looks up one bad call by its key and runs it. The test checks the status it returns and
// that the fake's call counter did not move, which shows the refusal happened inside the bridge.
void TestSiUsbXp::argumentsRefusedBeforeTheLibrary()
{
    QFETCH(QString, call);
    QFETCH(int, status);
    SiUsbXpBridge bridge = fakeBridge();
    FakeLibrary &fake = FakeLibrary::instance();
    Bridge::Handle handle = Bridge::NoHandle;
    QCOMPARE(bridge.open(0, &handle), Bridge::Success);
    const int calls = fake.calls;
    // MaxWriteLength + 1 bytes, long enough for the over-long write and used as the buffer for
    // every other call.
    QByteArray bytes(int(Bridge::MaxWriteLength) + 1, 'b');
    quint32 count = 0;
    OVERLAPPED overlapped{};
    // The lambdas capture by reference and run only when their row picks them, always against this
    // row's handle and buffers.
    const QHash<QString, std::function<Bridge::Status()>> calls_{
        {"read-overlapped", [&] { return bridge.read(handle, bytes.data(), 8, &count, &overlapped); }},
        {"read-null", [&] { return bridge.read(handle, bytes.data(), 8, nullptr, nullptr); }},
        {"read-0", [&] { return bridge.read(handle, bytes.data(), 0, &count, nullptr); }},
        {"write-overlapped", [&] { return bridge.write(handle, bytes.data(), 8, &count, &overlapped); }},
        {"write-long",
         [&] { return bridge.write(handle, bytes.data(), Bridge::MaxWriteLength + 1, &count, nullptr); }},
        {"queue-null", [&] { return bridge.checkRxQueue(handle, nullptr, &count); }},
        {"count-null", [&] { return bridge.getNumDevices(nullptr); }},
        {"product-null", [&] { return bridge.getProductString(0, nullptr, Bridge::ProductDescription); }},
        {"product-option", [&] { return bridge.getProductString(0, bytes.data(), 7); }},
        {"open-null", [&] { return bridge.open(0, nullptr); }},
        {"baud-low", [&] { return bridge.setBaudRate(handle, 100); }},
        {"latch-high", [&] { return bridge.writeLatch(handle, 0x10, 0); }},
    };
    // value() of a missing key gives an empty std::function, which throws when called, so the key
    // is checked first.
    QVERIFY(calls_.contains(call));
    QCOMPARE(calls_.value(call)(), status);
    QCOMPARE(fake.calls, calls);
}

void TestSiUsbXp::standInBoardsListOpenAndClose()
{
    // Each board is given as serial=description, separated by commas, so index 1 has serial ZV2
    // and description Second Board.
    StandInRig rig("ZV1=Zelvan Mini,ZV2=Second Board");
    QVERIFY2(rig.bridge, qPrintable(rig.library.failure));
    SiUsbXpBridge &bridge = *rig.bridge;
    quint32 count = 0;
    QCOMPARE(bridge.getNumDevices(&count), Bridge::Success);
    QCOMPARE(count, 2u);
    char text[Bridge::ProductStringSize];
    QCOMPARE(bridge.getProductString(1, text, Bridge::ProductDescription), Bridge::Success);
    QCOMPARE(QByteArray(text), QByteArray("Second Board"));
    QCOMPARE(bridge.getProductString(1, text, Bridge::ProductSerialNumber), Bridge::Success);
    QCOMPARE(QByteArray(text), QByteArray("ZV2"));
    // Index 2 is past the two boards: the call gives DeviceNotFound and leaves the text empty.
    QCOMPARE(bridge.getProductString(2, text, Bridge::ProductSerialNumber), Bridge::DeviceNotFound);
    QCOMPARE(QByteArray(text), QByteArray());

    Bridge::Handle handle = Bridge::NoHandle;
    QCOMPARE(bridge.open(0, &handle), Bridge::Success);
    Bridge::Handle again = Bridge::NoHandle;
    // A board that is already open cannot be opened a second time.
    QCOMPARE(bridge.open(0, &again), Bridge::DeviceNotFound);
    QCOMPARE(bridge.setBaudRate(handle, Bridge::BoardBaudRate), Bridge::Success);
    QCOMPARE(bridge.setLineControl(handle, Bridge::LineControl8N1), Bridge::Success);
    QCOMPARE(bridge.close(handle), Bridge::Success);
    QCOMPARE(bridge.close(handle), Bridge::InvalidHandle);
    // Closed, the board opens again.
    QCOMPARE(bridge.open(0, &again), Bridge::Success);
    QCOMPARE(bridge.close(again), Bridge::Success);
}

void TestSiUsbXp::readNeverWaitsOnTheStandIn()
{
    // The stand-in's read waits for all bytes asked for, as the vendor's does, and says SI_READ_TIMED_OUT
    // when they do not come: only a read that asks for what is queued gets them with success.
    StandInRig rig("ZV1=Zelvan Mini,ZV2=Silent", "ZV2:erased");
    QVERIFY2(rig.bridge, qPrintable(rig.library.failure));
    SiUsbXpBridge &bridge = *rig.bridge;
    Bridge::Handle running = Bridge::NoHandle;
    Bridge::Handle silent = Bridge::NoHandle;
    QCOMPARE(bridge.open(0, &running), Bridge::Success);
    QCOMPARE(bridge.open(1, &silent), Bridge::Success);
    quint32 queued = 0;
    quint32 queueStatus = 0;
    // Bytes from the running board may arrive after the open, so the queue is polled until it is
    // not empty.
    QTRY_VERIFY_WITH_TIMEOUT(
        bridge.checkRxQueue(running, &queued, &queueStatus) == Bridge::Success && queued > 0, WaitMs);
    QByteArray buffer(4096, '\0');
    quint32 got = 0;
    QCOMPARE(bridge.read(running, buffer.data(), quint32(buffer.size()), &got, nullptr), Bridge::Success);
    // The bridge asked only for what was queued, so got is below the 4096 bytes of the buffer, and
    // at least the count seen, since more bytes may have arrived.
    QVERIFY(got >= queued && got < quint32(buffer.size()));
    QVERIFY2(buffer.left(int(got)).contains("Zelvan"), buffer.left(int(got)).constData());
    // The silent board has nothing queued, so the read returns at once with success and zero bytes
    // instead of waiting and timing out.
    QCOMPARE(bridge.read(silent, buffer.data(), quint32(buffer.size()), &got, nullptr), Bridge::Success);
    QCOMPARE(got, 0u);
}

void TestSiUsbXp::unplugPassesTheBusError()
{
    StandInRig rig("ZV1=Zelvan Mini", QByteArray(), "8");
    QVERIFY2(rig.bridge, qPrintable(rig.library.failure));
    SiUsbXpBridge &bridge = *rig.bridge;
    Bridge::Handle handle = Bridge::NoHandle;
    QCOMPARE(bridge.open(0, &handle), Bridge::Success);
    quint32 count = 0;
    quint32 queueStatus = 0;
    QTest::ignoreMessage(QtCriticalMsg, "SiUSBXp.dll stand-in: every board unplugged after 8 bytes written");
    QCOMPARE(bridge.write(handle, "12345678", 8, &count, nullptr), Bridge::Success);
    QCOMPARE(bridge.checkRxQueue(handle, &count, &queueStatus), Bridge::DeviceIoFailed);
    QCOMPARE(bridge.write(handle, "9", 1, &count, nullptr), Bridge::DeviceIoFailed);
    QCOMPARE(bridge.writeLatch(handle, Bridge::LatchReset, 0), Bridge::DeviceIoFailed);
    QCOMPARE(bridge.getNumDevices(&count), Bridge::DeviceNotFound);
    QCOMPARE(bridge.close(handle), Bridge::Success);
}

void TestSiUsbXp::workerFlashesThroughTheStandIn_data()
{
    QTest::addColumn<QByteArray>("unplugAfter");
    QTest::addColumn<UpdateOutcome::Kind>("kind");
    QTest::newRow("written") << QByteArray() << UpdateOutcome::Kind::Written;
    // After the sync, Get ID and the erase: during the blocks.
    QTest::newRow("unplugged during the blocks") << QByteArray("20") << UpdateOutcome::Kind::BoardLost;
}

void TestSiUsbXp::workerFlashesThroughTheStandIn()
{
    QFETCH(QByteArray, unplugAfter);
    QFETCH(UpdateOutcome::Kind, kind);
    StandInRig rig("ZV1=Zelvan Mini", QByteArray(), unplugAfter);
    QVERIFY2(rig.bridge, qPrintable(rig.library.failure));
    QTemporaryDir hexFolder;
    const QString hexPath = hexFolder.filePath(QStringLiteral("small.hex"));
    QVERIFY(writeSmallHex(hexPath));
    if (!unplugAfter.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("stand-in: every board unplugged after"));
    {
        SerialisedBridge library(*rig.bridge);
        KZ_SI_USBXpressDev worker(library);
        QSignalSpy outcomes(&worker, &KZ_SI_USBXpressDev::updateFinished);
        // The worker finds boards on its own, so the test waits until it lists exactly the one
        // board.
        QVERIFY(QTest::qWaitFor([&worker] { return worker.getDeviceList().size() == 1; }, WaitMs));
        QCOMPARE(worker.openDevice(0), 1);
        worker.SLOT_StartFirmwareUpdate(hexPath);
        // The outcome arrives by signal; the spy records it, and the signal's first argument
        // carries an UpdateOutcome.
        QVERIFY(QTest::qWaitFor([&outcomes] { return !outcomes.isEmpty(); }, WaitMs));
        QCOMPARE(outcomes.first().first().value<UpdateOutcome>().kind, kind);
        worker.closeDev();
    }
    // A lost board leaves no complete image to compare.
    if (kind != UpdateOutcome::Kind::Written)
        return;
    // The stand-in keeps its board's flash when it is let go: the board holds the image.
    rig.unload();
    QFile flash(rig.flashFolder.filePath(QStringLiteral("ZV1.bin")));
    QVERIFY(flash.open(QIODevice::ReadOnly));
    QCOMPARE(flash.readAll(), erasedFlashHolding(convertedImage(hexPath)));
}

// QTEST_GUILESS_MAIN creates a QCoreApplication, whose event loop runs while the qWaitFor and QTRY
// waits poll.
QTEST_GUILESS_MAIN(TestSiUsbXp)
#include "tst_siusbxp.moc"
