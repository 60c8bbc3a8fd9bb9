// The command line of zelvan-cli: its commands and options, --help and --version.
#pragma once

#include "tools/zelvan-cli/CliCommand.h"

#include <QStringList>

// Fills *command and returns true when the command is to run. Otherwise *exitCode tells how the program
// ends: after --help or --version (printed to standard output) with success, after a usage error
// (explained on standard error) with CliExit::Usage.
bool parseCommandLine(const QStringList &arguments, CliCommand *command, int *exitCode);
