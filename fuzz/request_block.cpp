// Fuzz target: the shared-memory request block as a hostile requesting program leaves it: any size, any
// bytes. The loader's side must read the fields as the layout defines them, keep every text it writes
// within its field, write nothing but the fields it is asked to (or, taking over a block an ended loader
// marked, its own; and the mark that it took a raised request up), and refuse a block too small to hold the
// layout.
#include "fuzz/support/FuzzSupport.h"
#include "ipc/KZ_SharedMemSocked.h"
#include "ipc/ProgrammerBlock.h"

#include <QByteArray>
#include <QSharedMemory>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int BlockSize = int(sizeof(ProgrammerBlock));
constexpr int PathOffset = int(offsetof(ProgrammerBlock, Path2Hexfile));
constexpr int NameOffset = int(offsetof(ProgrammerBlock, NameOfConnectedDevice));
constexpr int ResultOffset = int(offsetof(ProgrammerBlock, ProgrammingResult));
constexpr int ConnectionOffset = int(offsetof(ProgrammerBlock, StatusZelvanConnection));
constexpr int RequestOffset = int(offsetof(ProgrammerBlock, StatusProgrammingRequest));
constexpr int TakenOffset = int(offsetof(ProgrammerBlock, RequestTaken));

QString key;

// The requesting program's view of the block.
class Requester
{
public:
    explicit Requester(int size) : m_Memory(key)
    {
        if (!m_Memory.create(size))
            std::abort();
    }
    void write(const QByteArray &bytes)
    {
        m_Memory.lock();
        std::memcpy(m_Memory.data(), bytes.constData(), size_t(bytes.size()));
        m_Memory.unlock();
    }
    QByteArray read()
    {
        m_Memory.lock();
        const QByteArray bytes(static_cast<const char *>(m_Memory.constData()), m_Memory.size());
        m_Memory.unlock();
        return bytes;
    }

private:
    QSharedMemory m_Memory;
};

// The path as the layout defines it: UTF-8 up to a NUL inside the field; no NUL, no path.
QString pathField(const QByteArray &block)
{
    const QByteArray field = block.mid(PathOffset, Path2HexfileSize);
    const int nul = field.indexOf('\0');
    return nul < 0 ? QString() : QString::fromUtf8(field.left(nul));
}

// The name field must hold the longest start of the name's UTF-8 (up to an embedded NUL) that fits with
// its NUL and ends at a character boundary, then zeros.
void checkNameField(const QByteArray &field, const QString &name)
{
    QByteArray utf8 = name.toUtf8();
    if (utf8.contains('\0'))
        utf8.truncate(utf8.indexOf('\0'));
    const int nul = field.indexOf('\0');
    FUZZ_CHECK(nul >= 0, "the device name has no NUL within its field");
    const QByteArray stored = field.left(nul);
    FUZZ_CHECK(utf8.startsWith(stored), "the stored device name is not the start of the name");
    FUZZ_CHECK(QString::fromUtf8(stored).toUtf8() == stored, "the device name was cut inside a character");
    if (utf8.size() < NameOfConnectedDeviceSize)
        FUZZ_CHECK(stored == utf8, "a name that fits was cut");
    else
        FUZZ_CHECK(stored.size() > NameOfConnectedDeviceSize - 1 - 4,
                   "the device name was cut more than needed");
    FUZZ_CHECK(field.mid(nul).count('\0') == field.size() - nul, "bytes after the device name are not zero");
}

// The loader's watcher marks a raised request as taken up whenever it first sees it (also between two
// looks of this target), and a takeover clears the mark as it settles the request: the mark is the only
// byte that may change on its own, and only to the values the loader writes.
void acceptTakenMark(QByteArray *expected, const QByteArray &actual)
{
    const char mark = actual.at(TakenOffset);
    FUZZ_CHECK(mark == expected->at(TakenOffset) || mark == char(RequestNotTaken) ||
                   mark == char(RequestTakenUp),
               "the request's taken mark holds a value the loader never writes");
    (*expected)[TakenOffset] = mark;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceLog();
    // A key of this process alone, so that runs side by side do not meet.
    key = QStringLiteral("zelvan-fuzz-request-block-%1").arg(getpid());
    return 0;
}

// Input: two bytes that choose the block's size, the block's bytes (zero-padded), then the name of the
// connected board that the loader writes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const quint8 choice = quint8(input.at(0));
    const quint8 extra = quint8(input.at(1));
    const bool tooSmall = choice & 1;
    const int blockSize =
        tooSmall ? 1 + ((choice >> 1) | extra << 7) % (BlockSize - 1) : BlockSize + extra % 64;
    QByteArray block = input.mid(2, blockSize);
    block.append(QByteArray(blockSize - block.size(), '\0'));
    const QString name = QString::fromUtf8(input.mid(2 + blockSize));
    const bool connected = choice & 2;
    const qint32 result = qint32(extra) - 128;

    Requester requester(blockSize);
    requester.write(block);
    auto *link = new KZ_SharedMemSocked(key);

    if (tooSmall) {
        FUZZ_CHECK(!link->isStatusDebugMonitorSet() && !link->isStatusProgrammingRequestSet() &&
                       link->getPath2Hexfile().isEmpty(),
                   "a block smaller than the layout was read");
        link->setStatusZelvanConnection(connected);
        link->setProgrammingResult(result);
        link->setNameOfConnectedDevice(name);
        delete link;
        FUZZ_CHECK(requester.read() == block, "a block smaller than the layout was written");
        return 0;
    }

    // The only loader serves the block. A mark it finds was left by an instance that ended without
    // clearing it: it then takes the block over, which may set its own connection state and board name
    // (none yet) and settle the request fields, and nothing else.
    const QByteArray joined = requester.read();
    if (block.at(0) == 0) {
        QByteArray allowed = block;
        acceptTakenMark(&allowed, joined);
        FUZZ_CHECK(joined == allowed, "joining an unmarked block changed it");
    } else {
        QByteArray allowed = block;
        acceptTakenMark(&allowed, joined);
        for (int offset : {ConnectionOffset, RequestOffset})
            allowed[offset] = joined.at(offset);
        allowed.replace(ResultOffset, int(sizeof(qint32)), joined.mid(ResultOffset, int(sizeof(qint32))));
        allowed.replace(NameOffset, NameOfConnectedDeviceSize,
                        joined.mid(NameOffset, NameOfConnectedDeviceSize));
        FUZZ_CHECK(joined == allowed, "taking over a block changed more than its own fields");
        FUZZ_CHECK(joined.at(ConnectionOffset) == 0 &&
                       joined.mid(NameOffset, NameOfConnectedDeviceSize).count('\0') ==
                           NameOfConnectedDeviceSize,
                   "taking over a block left the ended instance's board in it");
    }
    FUZZ_CHECK(!link->isStatusDebugMonitorSet(), "a mark left by an ended instance counts as a running one");
    FUZZ_CHECK(link->isStatusProgrammingRequestSet() == (joined.at(RequestOffset) != 0),
               "StatusProgrammingRequest misread");
    FUZZ_CHECK(link->getPath2Hexfile() == pathField(joined), "Path2Hexfile misread");

    link->setStatusZelvanConnection(connected);
    link->setProgrammingResult(result);
    link->setNameOfConnectedDevice(name);
    QByteArray expected = joined;
    expected[ConnectionOffset] = connected ? 1 : 0;
    std::memcpy(expected.data() + ResultOffset, &result, sizeof result);
    const QByteArray written = requester.read();
    checkNameField(written.mid(NameOffset, NameOfConnectedDeviceSize), name);
    expected.replace(NameOffset, NameOfConnectedDeviceSize,
                     written.mid(NameOffset, NameOfConnectedDeviceSize));
    acceptTakenMark(&expected, written);
    FUZZ_CHECK(written == expected, "the loader wrote outside the fields it was asked to write");

    // Ending the loader withdraws a pending request and touches nothing else.
    delete link;
    expected[RequestOffset] = 0;
    const QByteArray ended = requester.read();
    acceptTakenMark(&expected, ended);
    FUZZ_CHECK(ended == expected, "ending the loader changed more than the request flag");
    return 0;
}
