// The CP210x parts by the number the chip reports, and whether the latch request drives their GPIO.
#pragma once

#include <QtGlobal>

struct Cp210xPart
{
    quint8 number;
    const char *name;
    // Whether BOOT0/RESET can be driven through the latch request (VENDOR_SPECIFIC 0x37E1): CP2101 and
    // CP2102 have no GPIO, CP2105 and CP2108 latch through other requests that no Zelvan board needs.
    bool drivesLatch;
};

// The part of a number, or null for a number the table does not know.
const Cp210xPart *cp210xPart(quint8 number);
