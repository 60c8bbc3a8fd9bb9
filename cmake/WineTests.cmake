# The Windows test programs run under wine64 (the cross-compiling emulator). They find Qt's DLLs and the
# mingw runtime in one folder of the build named by WINEPATH (one entry: Wine's list separator would be
# CMake's too), their temporary files in the test's own folder (Z: is Wine's drive for the Linux root), and
# Wine says nothing of itself. Wine hands no QT_* variable on to a Windows program, so a test that makes
# widgets is told its platform on the command line and finds the plugin in a platforms folder beside it.
# Wine needs an X display for such a program even on Qt's offscreen platform: ctest runs under xvfb-run.
set(zelvan_wine_dlls ${CMAKE_BINARY_DIR}/wine-dlls)
set(dlls ${ZELVAN_WINDOWS_QT}/bin/Qt5Core.dll ${ZELVAN_WINDOWS_QT}/bin/Qt5Gui.dll
         ${ZELVAN_WINDOWS_QT}/bin/Qt5Widgets.dll ${ZELVAN_WINDOWS_QT}/bin/Qt5Test.dll)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE path
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND dlls ${path})
endforeach()
file(COPY ${dlls} DESTINATION ${zelvan_wine_dlls})

function(zelvan_windows_test_environment test tmp)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
               "WINEPATH=Z:${zelvan_wine_dlls}" "WINEDEBUG=-all"
               "TMP=Z:${tmp}" "TEMP=Z:${tmp}" "WINEDLLOVERRIDES=mscoree,mshtml=")
endfunction()

# The arguments a test that makes widgets runs with, and beside it the offscreen plugin and the reader of
# the window's icon file, as the programs' folder has it.
function(zelvan_windows_widgets_platform dir arguments)
  file(COPY ${ZELVAN_WINDOWS_QT}/plugins/platforms/qoffscreen.dll DESTINATION ${dir}/platforms)
  file(COPY ${ZELVAN_WINDOWS_QT}/plugins/imageformats/qico.dll DESTINATION ${dir}/imageformats)
  set(${arguments} -platform offscreen PARENT_SCOPE)
endfunction()
