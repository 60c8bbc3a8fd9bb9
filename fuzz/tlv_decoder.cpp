// Fuzz target: the TLV debug frame decoder fed a byte stream in arbitrary chunks, through a 4096-byte ring
// as the device worker feeds it. Properties: no call decodes more than the bytes handed in allow; the
// decoder never stalls once its output has been read; how the stream is cut into chunks does not change
// the output; and a well-formed frame sent after any garbage still comes out whole at the end.
#include "debugdata/KZ_Debug_TLV_Server.h"
#include "debugdata/TlvProtocol.h"
#include "fuzz/support/FuzzSupport.h"
#include "sim/TlvFrameEncoder.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

constexpr int RingSize = 4096;
// Every output byte stands in a text item of a frame: head, two length bytes, the item's three header
// bytes and the two checksum bytes come on top.
constexpr int LeastFrameOverhead = TLV_FRAME_OVERHEAD + TLV_ITEM_HEADER_SIZE;
const QByteArray CanaryText = QByteArrayLiteral("<canary \xAA\x55 text>");

// Feeds a stream to a fresh decoder as the device worker does: the bytes of each chunk (lengths cycling
// through chunkLengths; the whole stream at once when there are none) are added to a 4096-byte receive
// ring, the decoder is offered every byte it has not taken yet, and its output is read after every call.
// Checks the bound after every call and returns everything decoded.
class Feeder
{
public:
    QByteArray decode(const QByteArray &stream, const QByteArray &chunkLengths)
    {
        int position = 0;
        for (int call = 0; position < stream.size() || call == 0; ++call) {
            const int length = chunkLengths.isEmpty()
                                   ? stream.size()
                                   : qMin(int(quint8(chunkLengths.at(call % chunkLengths.size()))),
                                          stream.size() - position);
            for (int i = 0; i < length; ++i) {
                m_Ring[(m_RingRead + m_Pending) % RingSize] = quint8(stream.at(position + i));
                ++m_Pending;
            }
            position += length;
            offer();
            // Bytes the decoder could not take yet are offered again once its output has been read; the
            // next chunk must still fit into the receive ring.
            while (m_Pending > 0 && (m_Pending + 255 >= RingSize || position == stream.size()))
                offer();
        }
        for (int round = 0; m_Decoder->isWaitingForOutput(); ++round) {
            FUZZ_CHECK(round < 2, "a frame keeps waiting although the output has been read");
            offer();
        }
        return m_Output;
    }

private:
    void offer()
    {
        const int offered = m_Pending;
        const quint16 taken = m_Decoder->ReceiveBytes(m_Ring, m_RingRead, quint16(offered), RingSize);
        FUZZ_CHECK(taken <= offered, "ReceiveBytes took more bytes than offered");
        for (int i = 0; i < taken; ++i)
            m_Stored += m_Ring[(m_RingRead + i) % RingSize] != TLV_ESCAPE;
        m_RingRead = quint16((m_RingRead + taken) % RingSize);
        m_Pending -= taken;

        const int outputBefore = m_Output.size();
        const quint16 waiting = m_Decoder->OutputLength();
        FUZZ_CHECK(waiting < RingSize, "output ring holds more than it can");
        for (quint16 i = 0; i < waiting; ++i) {
            quint8 byte = 0;
            FUZZ_CHECK(m_Decoder->ReadOutputByte(&byte) == 1, "announced output byte missing");
            m_Output.append(char(byte));
        }
        quint8 untouched = 0x5A;
        FUZZ_CHECK(m_Decoder->ReadOutputByte(&untouched) == -1 && untouched == 0x5A,
                   "an empty output ring handed out a byte");
        FUZZ_CHECK(m_Output.isEmpty() || m_Output.size() <= m_Stored - LeastFrameOverhead,
                   "more output than the bytes handed in can carry");
        // A decoder that neither takes bytes nor yields output when offered bytes with its output read
        // would hold the worker's ring for ever.
        FUZZ_CHECK(offered == 0 || taken > 0 || m_Output.size() > outputBefore,
                   "the decoder takes nothing although its output has been read");
    }

    std::unique_ptr<KZ_Debug_TLV_Server> m_Decoder = std::make_unique<KZ_Debug_TLV_Server>();
    quint8 m_Ring[RingSize] = {};
    quint16 m_RingRead = 0;
    int m_Pending = 0;
    QByteArray m_Output;
    qint64 m_Stored = 0; // bytes taken that are left after de-stuffing: every escape byte is dropped
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceLog();
    return 0;
}

// Input: one byte n, then n chunk lengths (0 to 255, used in turn), then the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    if (input.isEmpty())
        return 0;
    const int lengthCount = quint8(input.at(0)) % 16;
    QByteArray chunkLengths = input.mid(1, lengthCount);
    // Only zero lengths would never get through the stream.
    if (chunkLengths.count('\0') == chunkLengths.size())
        chunkLengths.append(char(1));
    const QByteArray stream =
        input.mid(1 + lengthCount) + TlvFrameEncoder::encodeFrame({{TLV_TAG_TEXT_1, CanaryText}});

    const QByteArray chunked = Feeder().decode(stream, chunkLengths);
    FUZZ_CHECK(chunked.endsWith(CanaryText), "a well-formed frame after the stream was not decoded whole");

    // Nothing is dropped for want of room, so the output is the same however the stream was cut: compared
    // with the stream handed in at once where the receive ring holds it, else in chunks of 255 bytes.
    const QByteArray whole = stream.size() < RingSize ? QByteArray() : QByteArray(1, char(255));
    FUZZ_CHECK(Feeder().decode(stream, whole) == chunked, "the output depends on how the stream is cut");
    return 0;
}
