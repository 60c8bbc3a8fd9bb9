// Scripted misbehaviour of the simulated STM32 system bootloader, for tests of the loader's error paths.
#pragma once

#include "firmware/BootloaderProtocol.h"

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

struct Stm32BootloaderFaults
{
    // The points of the protocol at which the bootloader answers. A step is reached when its bytes have
    // arrived complete with a right complement or checksum, before the bootloader acts on them:
    // Sync the 0x7F after reset; Get, GetVersion, GetId their command pair; then per command its command
    // pair and its frames: Read Memory (address, N and its complement), Go (address), Write Memory
    // (address, data), Erase (the global erase code or the page list); Readout Protect, Readout Unprotect
    // and Write Unprotect their command pair.
    enum class Step
    {
        Sync,
        Get,
        GetVersion,
        GetId,
        ReadCommand,
        ReadAddress,
        ReadLength,
        GoCommand,
        GoAddress,
        WriteCommand,
        WriteAddress,
        WriteData,
        EraseCommand,
        EraseList,
        ReadoutProtect,
        ReadoutUnprotect,
        WriteUnprotect,
    };
    static constexpr int StepCount = int(Step::WriteUnprotect) + 1;

    enum class Reaction
    {
        Nack,          // answer NACK instead and do nothing; the bootloader waits for a new command
        Silence,       // answer nothing and do nothing; the bootloader waits for a new command
                       // (at Sync: it stays unsynchronised, as a chip that missed the sync byte)
        GarbageBefore, // send `garbage` first, then answer and act as usual
        GarbageAfter,  // answer and act as usual, then send `garbage` (a surplus ACK is "\x79")
        // A noisy line to the host: the bootloader acts and answers as usual, but the host receives the
        // answer (whatever it is, a NACK included) changed at its byte `byteIndex`; an index past the
        // answer's end changes nothing. The answer is all the step sends: a protection command's two
        // ACKs are one answer, byte 1 the second ACK, sent once the option bytes are written.
        AnswerByteLost,       // the byte does not arrive
        AnswerByteDuplicated, // the byte arrives twice
        AnswerByteReplaced,   // the first byte of `garbage` arrives in its place
        AnswerLate,           // the whole answer arrives `delayNs` later; later answers queue behind it
        // Answer ACK and do nothing, as the part does for a write-protected page: at WriteData the block
        // is acknowledged and the flash keeps what it held.
        AckOnly,
    };

    struct Rule
    {
        Step step = Step::Sync;
        // 1 for the first time the step is reached, 2 for the second, ...; 0 for every time. Steps are
        // counted from the moment the faults are set, across resets, so "the 3rd WriteData" is the third
        // data block of a write and "Sync, 1, Silence" makes the second reset answer.
        int occurrence = 0;
        Reaction reaction = Reaction::Nack;
        QByteArray garbage; // for GarbageBefore, GarbageAfter and AnswerByteReplaced
        int byteIndex = 0;  // for the AnswerByte reactions
        qint64 delayNs = 0; // for AnswerLate
    };

    // The first rule that matches a step's occurrence applies; steps without a rule behave normally.
    QVector<Rule> rules;
    // Product ID answered by Get ID.
    quint16 productId = BootloaderProtocol::SupportedProductId;
};
