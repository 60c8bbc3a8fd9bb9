// The firmware files of the soak's updates: Intel HEX files on disk, each with an image of its own, and
// the built-in firmware file when the program carries the resources.
#pragma once

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>

class SoakFirmware
{
public:
    struct File
    {
        QString path;
        QByteArray image; // what the flash holds from 0x08000000 on once the file is written
    };

    explicit SoakFirmware(quint32 seed);

    // False, with the reason, when the folder for the files cannot be made.
    bool isValid(QString *error) const;
    // A new HEX file whose image starts with a text naming it, so that its bytes in a flash tell which
    // update wrote them; now and then the built-in firmware file instead, when it is there.
    File next();

private:
    File generated();

    QRandomGenerator m_Random;
    QTemporaryDir m_Folder;
    int m_Count = 0;
    File m_BuiltIn;
};
