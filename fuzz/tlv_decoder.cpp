// Fuzz target: the TLV debug frame decoder fed a byte stream in arbitrary chunks, through a 4096-byte ring
// as the device worker feeds it. Properties: no call decodes more than the bytes handed in allow; how the
// stream is cut into chunks does not change the output; and a well-formed frame sent after any garbage
// still comes out whole at the end.
#include "debugdata/KZ_Debug_TLV_Server.h"
#include "debugdata/TlvProtocol.h"
#include "fuzz/support/FuzzSupport.h"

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

QByteArray stuffed(const QByteArray &frame)
{
    QByteArray wire(1, char(TLV_DATA_HEAD));
    for (int i = 1; i < frame.size(); ++i) {
        const quint8 byte = quint8(frame.at(i));
        if (byte == TLV_DATA_HEAD || byte == TLV_ESCAPE) {
            wire.append(char(TLV_ESCAPE));
            wire.append(char(byte ^ TLV_ESCAPE_XOR));
        } else {
            wire.append(char(byte));
        }
    }
    return wire;
}

// One frame with one text item holding text, stuffed for the wire.
QByteArray textFrame(const QByteArray &text)
{
    QByteArray items;
    items.append(char(TLV_TAG_TEXT_1));
    items.append(char(text.size() & 0xFF));
    items.append(char(text.size() >> 8));
    items.append(text);
    QByteArray frame(1, char(TLV_DATA_HEAD));
    frame.append(char(items.size() & 0xFF));
    frame.append(char(items.size() >> 8));
    frame.append(items);
    quint16 sum = 0;
    for (int i = 1; i < frame.size(); ++i)
        sum += quint8(frame.at(i));
    const quint16 checksum = quint16(-sum);
    frame.append(char(checksum & 0xFF));
    frame.append(char(checksum >> 8));
    return stuffed(frame);
}

// Feeds a stream to a fresh decoder in chunks whose lengths cycle through chunkLengths (one call for the
// whole stream when there are none), checks the bound after every call and returns everything decoded.
QByteArray decode(const QByteArray &stream, const QByteArray &chunkLengths)
{
    auto decoder = std::make_unique<KZ_Debug_TLV_Server>();
    quint8 ring[RingSize] = {};
    quint16 ringWrite = 0;
    QByteArray output;
    qint64 stored = 0; // bytes left after de-stuffing: every escape byte is dropped
    int position = 0;
    for (int call = 0; position < stream.size() || call == 0; ++call) {
        const int length =
            chunkLengths.isEmpty()
                ? stream.size()
                : qMin(int(quint8(chunkLengths.at(call % chunkLengths.size()))), stream.size() - position);
        const quint16 start = ringWrite;
        for (int i = 0; i < length; ++i) {
            const quint8 byte = quint8(stream.at(position + i));
            ring[ringWrite] = byte;
            ringWrite = (ringWrite + 1) % RingSize;
            stored += byte != TLV_ESCAPE;
        }
        position += length;
        FUZZ_CHECK(decoder->ReceiveBytes(ring, start, quint16(length), RingSize) == length,
                   "ReceiveBytes did not take every byte");
        const quint16 waiting = decoder->OutputLength();
        FUZZ_CHECK(waiting < RingSize, "output ring holds more than it can");
        for (quint16 i = 0; i < waiting; ++i) {
            quint8 byte = 0;
            FUZZ_CHECK(decoder->ReadOutputByte(&byte) == 1, "announced output byte missing");
            output.append(char(byte));
        }
        quint8 untouched = 0x5A;
        FUZZ_CHECK(decoder->ReadOutputByte(&untouched) == -1 && untouched == 0x5A,
                   "an empty output ring handed out a byte");
        FUZZ_CHECK(output.isEmpty() || output.size() <= stored - LeastFrameOverhead,
                   "more output than the bytes handed in can carry");
    }
    return output;
}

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
    const QByteArray stream = input.mid(1 + lengthCount) + textFrame(CanaryText);

    const QByteArray chunked = decode(stream, chunkLengths);
    FUZZ_CHECK(chunked.endsWith(CanaryText), "a well-formed frame after the stream was not decoded whole");

    // Without an overrun (more bytes or frame heads waiting than the rings hold) nothing is dropped, and
    // the output is then the same however the stream was cut.
    const int heads = stream.count(char(TLV_DATA_HEAD));
    if (stream.size() < RingSize - 1 && heads < KZ_Debug_TLV_Server::HeadBufferSize - 1)
        FUZZ_CHECK(decode(stream, QByteArray()) == chunked, "the output depends on how the stream is cut");
    return 0;
}
