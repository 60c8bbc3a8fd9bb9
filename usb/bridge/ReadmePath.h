// Where the package installs the README (packaging/ installs it under /usr/share/doc/zelvan-loader);
// messages that send the user to it name this path. A macro, so that it joins the literals around it. The
// Windows build sets its own: the README stands beside the programs there.
#pragma once

#ifndef ZELVAN_README_PATH
#define ZELVAN_README_PATH "/usr/share/doc/zelvan-loader/README.md"
#endif
