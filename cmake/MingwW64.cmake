# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix thread flavour, for std::thread and
# Qt). Pass -DZELVAN_WINDOWS_QT=<folder of a Qt built for Windows> (scripts/windows-qt makes one). With
# wine64 present, CTest runs the Windows test programs under it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELVAN_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELVAN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELVAN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELVAN_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZELVAN_MINGW} ${ZELVAN_WINDOWS_QT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH ${ZELVAN_WINDOWS_QT})

find_program(ZELVAN_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(ZELVAN_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELVAN_WINE64})
endif()
