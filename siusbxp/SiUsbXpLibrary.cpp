// Finding, loading and resolving SiUSBXp.dll, and the one-line reasons when that fails.
#include "siusbxp/SiUsbXpLibrary.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <iterator>
#include <string>

namespace {

// This text closes every failure line, so the user always learns where the library comes from.
constexpr char DriverPackage[] = "the vendor's USBXpress driver package provides it";

QString windowsErrorText(DWORD error)
{
    wchar_t *text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates text itself, which is why a pointer
    // to the pointer is passed and LocalFree follows.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    // simplified() folds the system's trailing CR LF and any inner line breaks into single spaces,
    // so the message fits on one line.
    QString message = length ? QString::fromWCharArray(text, int(length)).simplified() : QString();
    LocalFree(text);
    // The system's text ends in a full stop, which would end our line in the middle.
    while (message.endsWith(QLatin1Char('.')))
        message.chop(1);
    // A system text "X.\r\n" for error N gives "Windows error N: X"; an error without a text gives
    // "Windows error N".
    return message.isEmpty() ? QStringLiteral("Windows error %1").arg(error)
                             : QStringLiteral("Windows error %1: %2").arg(error).arg(message);
}

QString moduleFileName(HMODULE module)
{
    wchar_t path[MAX_PATH * 4];
    // A null module gives the executable's path. A length equal to the buffer size means the path
    // was truncated, so an empty text comes back instead.
    const DWORD length = GetModuleFileNameW(module, path, DWORD(std::size(path)));
    return length > 0 && length < std::size(path) ? QString::fromWCharArray(path, int(length)) : QString();
}

// Loads without the system's message boxes for a missing or broken file: the program says it in its line.
HMODULE loadQuietly(const std::wstring &name, DWORD flags, DWORD *error)
{
    DWORD previousMode = 0;
    // The old mode is restored right after the load, so only this one call is kept quiet. The
    // error is read before the restore can change it.
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    HMODULE module = LoadLibraryExW(name.c_str(), nullptr, flags);
    *error = module ? ERROR_SUCCESS : GetLastError();
    SetThreadErrorMode(previousMode, nullptr);
    return module;
}

QString bitnessFailure(const QString &where, const QString &why)
{
    return QStringLiteral("%1 cannot be loaded: it is no 64-bit library (%2), and this program is 64-bit; "
                          "%3 for 64-bit programs")
        .arg(where, why, QLatin1String(DriverPackage));
}

QString loadFailure(const QString &where, DWORD error)
{
    // A wrong format is reported as a bitness mismatch, since that is what Windows signals for a
    // library built for another machine.
    if (error == ERROR_BAD_EXE_FORMAT)
        return bitnessFailure(where, windowsErrorText(error));
    return QStringLiteral("%1 cannot be loaded (%2); %3")
        .arg(where, windowsErrorText(error), QLatin1String(DriverPackage));
}

// Windows refuses a library of another machine with ERROR_BAD_EXE_FORMAT; Wine maps one without code, so the
// machine the loaded image names is checked as well.
QString foreignMachine(HMODULE module)
{
    const auto *base = reinterpret_cast<const char *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    // e_lfanew gives the offset from the mapped image's start to its NT headers. Only an AMD64
    // image passes the check.
    const auto *headers = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const WORD machine = headers->FileHeader.Machine;
    if (machine == IMAGE_FILE_MACHINE_AMD64)
        return QString();
    // Any machine other than x86 shows as four zero-padded hex digits, so a value of 0x1c0 reads
    // "0x01c0".
    return machine == IMAGE_FILE_MACHINE_I386
               ? QStringLiteral("it is a 32-bit x86 library")
               : QStringLiteral("it is built for machine 0x%1").arg(machine, 4, 16, QLatin1Char('0'));
}

template <typename Function>
void resolve(HMODULE module, const char *name, Function *function, QStringList *missing)
{
    // The library's exports are the signatures SiUsbXpApi.h declares.
    *function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    // Each missing name is collected rather than stopping at the first, so one line can list all
    // that the file lacks.
    if (!*function)
        missing->append(QLatin1String(name));
}

} // namespace

QString siUsbXpProgramFolder()
{
    // The executable's folder comes from QFileInfo with forward slashes, which are turned into
    // backslashes here.
    return QFileInfo(moduleFileName(nullptr)).absolutePath().replace(QLatin1Char('/'), QLatin1Char('\\'));
}

SiUsbXpLibrary loadSiUsbXp(const QString &programFolder)
{
    SiUsbXpLibrary library;
    const QString besideProgram = QDir::toNativeSeparators(
        QDir(programFolder).filePath(QString::fromWCharArray(SiUsbXp::LibraryFileName)));
    DWORD error = ERROR_SUCCESS;
    // The altered search path lets the library find its own DLLs in its folder.
    HMODULE module = loadQuietly(besideProgram.toStdWString(), LOAD_WITH_ALTERED_SEARCH_PATH, &error);
    // A file beside the program that exists but fails to load is reported as it is, without
    // falling back to a copy elsewhere that might hide the problem.
    if (!module && QFileInfo::exists(besideProgram)) {
        library.failure = loadFailure(besideProgram, error);
        return library;
    }
    if (!module) {
        // The bare file name with no flags leaves the search to the system's usual DLL search
        // path.
        module = loadQuietly(SiUsbXp::LibraryFileName, 0, &error);
        // Only the not-found errors produce the "not found" line that names both places looked in;
        // any other error blames the library found on the path.
        if (!module && (error == ERROR_MOD_NOT_FOUND || error == ERROR_FILE_NOT_FOUND)) {
            library.failure = QStringLiteral("SiUSBXp.dll not found: looked beside the program (%1) and on "
                                             "the system's search path; %2")
                                  .arg(besideProgram, QLatin1String(DriverPackage));
            return library;
        }
        if (!module) {
            library.failure =
                loadFailure(QStringLiteral("The SiUSBXp.dll on the system's search path"), error);
            return library;
        }
    }
    // FreeLibrary runs when the last holder lets go: the process's copy or a bridge made from it.
    library.module = std::shared_ptr<void>(module, [](void *loaded) { FreeLibrary(HMODULE(loaded)); });
    library.path = QDir::toNativeSeparators(moduleFileName(module));
    // On a foreign machine the module is freed before any export is resolved, so every function
    // stays null beside the failure.
    if (const QString machine = foreignMachine(module); !machine.isEmpty()) {
        library.failure = bitnessFailure(library.path, machine);
        library.module.reset();
        return library;
    }

    // In the order of ExportNames.
    QStringList missing;
    SiUsbXp::Functions &functions = library.functions;
    resolve(module, SiUsbXp::ExportNames[0], &functions.getNumDevices, &missing);
    resolve(module, SiUsbXp::ExportNames[1], &functions.getProductString, &missing);
    resolve(module, SiUsbXp::ExportNames[2], &functions.open, &missing);
    resolve(module, SiUsbXp::ExportNames[3], &functions.close, &missing);
    resolve(module, SiUsbXp::ExportNames[4], &functions.read, &missing);
    resolve(module, SiUsbXp::ExportNames[5], &functions.write, &missing);
    resolve(module, SiUsbXp::ExportNames[6], &functions.checkRxQueue, &missing);
    resolve(module, SiUsbXp::ExportNames[7], &functions.flushBuffers, &missing);
    resolve(module, SiUsbXp::ExportNames[8], &functions.setBaudRate, &missing);
    resolve(module, SiUsbXp::ExportNames[9], &functions.setLineControl, &missing);
    resolve(module, SiUsbXp::ExportNames[10], &functions.writeLatch, &missing);
    if (!missing.isEmpty()) {
        library.failure =
            QStringLiteral("%1 lacks %2, so it is not the USBXpress library this program "
                           "needs; %3")
                .arg(library.path, missing.join(QStringLiteral(", ")), QLatin1String(DriverPackage));
        // When any export is missing, all pointers are cleared and the module is freed, so no
        // partly resolved set can be used. path stays for the message.
        library.functions = SiUsbXp::Functions();
        library.module.reset();
    }
    // On success failure is empty, module holds the library and all eleven pointers are set.
    return library;
}
