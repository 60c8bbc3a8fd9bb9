// Helpers shared by the fuzz targets: a quiet diagnostic log and a property check that stops the run.
#pragma once

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

namespace FuzzSupport {

// The diagnostic log writes a line per rejected record or frame; at fuzzing speed that output would
// cost more than the code under test. Fatal messages still end the run.
inline void silenceLog()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(message));
            std::abort();
        }
    });
}

// A broken property is a finding: abort() makes libFuzzer keep the input as a crash reproducer.
[[noreturn]] inline void propertyBroken(const char *file, int line, const char *what)
{
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    std::abort();
}

} // namespace FuzzSupport

#define FUZZ_CHECK(condition, what)                                                                          \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            FuzzSupport::propertyBroken(__FILE__, __LINE__, what);                                           \
    } while (false)
