// The commands of zelvan-cli. Each returns the program's exit code and prints what it has to say.
#pragma once

#include "tools/zelvan-cli/CliCommand.h"

class BridgeLibrary;
class StopSignal;

int runList(const CliCommand &command, BridgeLibrary &library);
int runFlash(const CliCommand &command, BridgeLibrary &library, StopSignal &stop);
int runReset(const CliCommand &command, BridgeLibrary &library);
int runConsole(const CliCommand &command, BridgeLibrary &library, StopSignal &stop);
int runRead(const CliCommand &command, BridgeLibrary &library, StopSignal &stop);
int runUnprotect(const CliCommand &command, BridgeLibrary &library, StopSignal &stop);
