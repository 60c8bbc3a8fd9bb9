// Whether a name taken from outside (a board's serial number) can name a file of its own in a folder it is
// joined to. Windows refuses more than Linux: a ':' there would open a hidden stream of another file, a
// '\' another folder, and "COM1" or "NUL" a device.
#pragma once

class QString;

// False for an empty name, one that leads out of the folder or hides in it ("..", ".x", "a/b"), and one
// the system would take for anything but a plain file name.
bool isPlainFileName(const QString &name);
