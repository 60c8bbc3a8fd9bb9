// The boards a running program plugs into a virtual bridge, from ZELVAN_VIRTUAL_BOARDS.
#pragma once

class VirtualBridge;

// Unset: one board "ZV000001" described as "Zelvan Mini". Entries the variable gets wrong are left out
// with an error line each.
void plugEnvironmentBoards(VirtualBridge &bridge);
