// A virtual board on a pseudo-terminal, as zelvan-vboard puts one there, with boot lines the `tty` back
// end drives through its seam (a pty carries no modem lines).
#pragma once

#include "tools/zelvan-vboard/PseudoTerminal.h"
#include "tools/zelvan-vboard/PtyBoardLink.h"
#include "tty/BootLinesChoice.h"

#include <memory>

class PtyBoard
{
public:
    // A board running its firmware (or erased, for an empty image); the link polls in this thread's
    // event loop, so the test waits with QTest::qWaitFor and friends.
    bool start(const QByteArray &flashImage, VirtualBridge::TimeMode timeMode, QString *error)
    {
        if (!m_Terminal.open(error))
            return false;
        m_Link = std::make_unique<PtyBoardLink>(timeMode, flashImage, m_Terminal);
        return m_Link->start(false, error);
    }

    const QString &path() const { return m_Terminal.slavePath(); }
    PtyBoardLink &link() { return *m_Link; }

    // Boot lines that reach this board's latch, for any port the back end opens.
    BootLinesChooser bootLines()
    {
        PtyBoardLink *link = m_Link.get();
        return [link](const ListedTtyPort &, TtyPort &) -> std::unique_ptr<BootLines> {
            return std::make_unique<LinkLines>(*link);
        };
    }

private:
    class LinkLines final : public BootLines
    {
    public:
        explicit LinkLines(PtyBoardLink &link) : m_Link(link) {}
        Bridge::Status write(quint8 mask, quint8 latch, QString *) override
        {
            m_Link.writeLatch(mask, latch);
            return Bridge::Success;
        }

    private:
        PtyBoardLink &m_Link;
    };

    PseudoTerminal m_Terminal;
    std::unique_ptr<PtyBoardLink> m_Link;
};
