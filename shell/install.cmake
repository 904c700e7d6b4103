# Installing ardil-desktop as a desktop application: the executable, its desktop entry, the logo in the
# hicolor icon theme and the AppStream metainfo that software centres read. package.cmake makes a .deb of it.
include(GNUInstallDirs)

# The software centres' id (reverse domain name, as AppStream asks) names the metainfo.
set(ARDIL_APP_ID "ai.ardil.ArdilAI")
# The desktop entry and its icon are named after the program: GTK names the window after it (the X11
# class instance, the Wayland app id), and docks pair a running window with the entry of that name.
set(ARDIL_DESKTOP_ID "ardil-desktop")
# The X11 class proper is the program's name with its first letter upper-cased; the entry names it too
# (the package test reads both off the real window).
set(ARDIL_WM_CLASS "Ardil-desktop")
# No licence has been granted for the program; the metainfo texts themselves are CC0.
set(ARDIL_PROJECT_LICENSE "LicenseRef-proprietary")
set(ARDIL_HOMEPAGE "https://ardil.example/" CACHE STRING
    "Home page named by the package and its metainfo (https, ending in /); shell/packaging/screenshots/ is published under it")
if(NOT ARDIL_HOMEPAGE MATCHES "^https://[^/]+/(.*/)?$")
  message(FATAL_ERROR "ARDIL_HOMEPAGE must be an https address ending in /, e.g. https://ardil.example/ (got \"${ARDIL_HOMEPAGE}\")")
endif()
# Software centres fetch screenshots from the web; the picture is kept in the repository to be published.
set(ARDIL_SCREENSHOT_URL "${ARDIL_HOMEPAGE}screenshots/landing.png")
# The entry starts the program from PATH, wherever the prefix put it.
set(ARDIL_DESKTOP_EXEC "ardil-desktop")

set(ARDIL_PACKAGING_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(packaging/ardil-desktop.desktop.in ${ARDIL_PACKAGING_OUT}/${ARDIL_DESKTOP_ID}.desktop @ONLY)
configure_file(packaging/ardil-desktop.metainfo.xml.in ${ARDIL_PACKAGING_OUT}/${ARDIL_APP_ID}.metainfo.xml @ONLY)

install(TARGETS ardil-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ARDIL_PACKAGING_OUT}/${ARDIL_DESKTOP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${ARDIL_PACKAGING_OUT}/${ARDIL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icons are the renders scripts/make-icons keeps in the repository (each size drawn from art/logo.svg,
# the 512 one being the page's own logo.png), so a package needs no drawing tools to build.
foreach(icon "32x32:icons/32x32.png" "128x128:icons/128x128.png" "256x256:icons/128x128@2x.png"
             "512x512:web-original/logo.png")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 size)
  list(GET icon 1 file)
  install(FILES ${PROJECT_SOURCE_DIR}/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${ARDIL_DESKTOP_ID}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/art/logo.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${ARDIL_DESKTOP_ID}.svg)
