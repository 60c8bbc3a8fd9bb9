// Opening the one board that reset and console work on, with the user told why it cannot be.
#pragma once

#include <QStringList>

class BoardConnection;

// Chooses among the connection's boards (the single one, or the one named) and opens it. CliExit::Success,
// or the exit code after a message on standard error.
int openChosenBoard(BoardConnection &connection, const QStringList &named);
