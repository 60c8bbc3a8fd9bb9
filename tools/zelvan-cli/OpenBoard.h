// Opening the one board that reset and console work on, with the user told why it cannot be.
#pragma once

#include "tools/zelvan-cli/BoardConnection.h"

#include <QString>
#include <QStringList>

// Chooses among the connection's boards (the single one, or the one named) and opens it. CliExit::Success,
// or the exit code after a message on standard error.
int openChosenBoard(BoardConnection &connection, const QStringList &named);

// What the user is told about a board that this user may not open, or that failed on the bus.
QString openRefusal(BoardConnection::Opened reason, const QString &serialNumber);

// " (HOLDER)" after the words that another program holds the board, where the back end named it; else
// nothing.
QString holderNamed(const BoardConnection &connection);
