# The Windows folder beside the programs: Qt's DLLs and its Windows platform plugin, the mingw runtime
# (the posix flavour) and the README. Nothing else is copied: the folder holds what the programs load.
set(qt_bin ${ZELVAN_WINDOWS_QT}/bin)
set(qt_plugins ${ZELVAN_WINDOWS_QT}/plugins)
install(FILES ${qt_bin}/Qt5Core.dll ${qt_bin}/Qt5Gui.dll ${qt_bin}/Qt5Widgets.dll DESTINATION .)
install(FILES ${qt_plugins}/platforms/qwindows.dll DESTINATION platforms)
install(FILES ${qt_plugins}/styles/qwindowsvistastyle.dll DESTINATION styles)
# The window's icon is an .ico file.
install(FILES ${qt_plugins}/imageformats/qico.dll DESTINATION imageformats)

foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE path
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}")
    message(FATAL_ERROR "The mingw runtime ${dll} was not found beside ${CMAKE_CXX_COMPILER}")
  endif()
  install(FILES ${path} DESTINATION .)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
