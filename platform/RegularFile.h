// Opening a file that must be a regular file of bounded size, judged on the opened file itself: a path may
// name a FIFO, a pipe or a device by the time it is opened, and their reads could block for good.
#pragma once

class QFile;

// Opens file->fileName() for reading when it is a regular file of at most maxSize bytes; otherwise leaves
// the file closed and returns false. The open itself does not wait. The open file
// may have forgotten its name (Linux opens it on a descriptor): the caller keeps it.
bool openRegularFile(QFile *file, long long maxSize);
