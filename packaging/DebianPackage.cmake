# CPack settings of the one Debian package, read by the top-level CMakeLists.txt before include(CPack).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvan-loader)
set(CPACK_PACKAGE_VENDOR "The Zelvan loader developers")
set(CPACK_PACKAGE_CONTACT "Zelvan loader developers <zelvan-loader@lists.zelvan.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The first line is the synopsis in package lists, the rest its description (CPack indents it).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "firmware loader and debug console for the Zelvan board
Desktop program for the Zelvan training board, an STM32 behind a USB-to-UART
bridge: lists and connects the boards plugged in, shows their debug output in
a coloured console, and flashes Intel HEX files through the STM32 system
bootloader, also on request of other programs (zelvan-request).")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies as dpkg-shlibdeps finds them in the binaries; nothing is listed by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
