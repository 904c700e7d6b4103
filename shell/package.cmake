# The Debian package of ardil-desktop (`cpack -G DEB` in the build folder): what install.cmake installs,
# stripped, under /usr, with its library dependencies worked out by dpkg-shlibdeps.
set(ARDIL_PACKAGE_CONTACT "Ardil AI <soporte@ardil.example>" CACHE STRING "Maintainer named by the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ardil-desktop)
set(CPACK_PACKAGE_VENDOR "Ardil AI")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ARDIL_PACKAGE_CONTACT})
set(CPACK_PACKAGE_HOMEPAGE_URL ${ARDIL_HOMEPAGE})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ardil AI, an AI chat assistant in Spanish: the desktop app")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Ardil AI opens the Ardil IA chat in its own window, through the system's web view (WebKitGTK)."
    "Its whole interface is in Spanish: chats kept per account, replies typed out with their web"
    "sources, attachments, replies read aloud, dictation and a hands-free voice conversation.")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The desktop entry names its icon in the hicolor theme.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hicolor-icon-theme")

include(CPack)
