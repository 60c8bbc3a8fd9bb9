/*
 * On Linux QThread::usleep already sleeps below a millisecond, so it serves directly.
 */
#include "platform/ShortSleep.h"

#include <QThread>

void sleepMicroseconds(quint32 microseconds)
{
    QThread::usleep(microseconds);
}
