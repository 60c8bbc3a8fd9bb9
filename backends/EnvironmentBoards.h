// The boards a running program plugs into a virtual bridge, from ZELVAN_VIRTUAL_BOARDS.
#pragma once

class VirtualBridge;

// Unset: one board "ZV000001" described as "Zelvan Mini". ZELVAN_VIRTUAL_TIME sets the time mode,
// ZELVAN_VIRTUAL_SETUP the boards' setup and ZELVAN_VIRTUAL_FLASH_DIR where they keep their flash. Entries
// the variables get wrong are left out with an error line each.
void plugEnvironmentBoards(VirtualBridge &bridge);
