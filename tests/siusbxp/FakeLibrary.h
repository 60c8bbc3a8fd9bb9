// A USBXpress library of the test's own, as a table of functions: every operation answers the status set
// here and records what it was asked, so that the back end's answers to failing or odd libraries show.
#pragma once

#include "siusbxp/SiUsbXpApi.h"

#include <QByteArray>

struct FakeLibrary
{
    SiUsbXp::Status status = 0;         // what every operation answers
    HANDLE openedHandle = HANDLE(0x5A); // what SI_Open hands out
    QByteArray productString;           // copied into the buffer as it stands, no NUL added
    DWORD queued = 0;                   // what SI_CheckRXQueue reports
    DWORD readClaims = 0;               // what SI_Read reports as read; 0: as many as asked
    DWORD readAsked = 0;
    int calls = 0;
    HANDLE lastHandle = nullptr;

    // The one fake the functions answer from; reset() starts it afresh.
    static FakeLibrary &instance();
    static void reset();
    static SiUsbXp::Functions functions();
};
