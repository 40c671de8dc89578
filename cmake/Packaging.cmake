# Installers with CPack: a .deb on Linux (built and installed by a test), a drag-and-drop
# .dmg and a ZIP of the bundle on macOS, a ZIP on Windows.
set(CPACK_PACKAGE_NAME "corvane-zera")
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Track recognition and stream overlay for DJs who stream their sets")
set(CPACK_PACKAGE_CONTACT "Corvane <support@corvane.app>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://corvane.app")
set(CPACK_STRIP_FILES ON)

if(APPLE)
  set(CPACK_GENERATOR "DragNDrop;ZIP")
  set(CPACK_DMG_VOLUME_NAME "Corvane ZERA")
  set(CPACK_DMG_FORMAT "UDZO")
elseif(WIN32)
  set(CPACK_GENERATOR "ZIP")
else()
  set(CPACK_GENERATOR "DEB")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
  # Library dependencies come from dpkg-shlibdeps; Qt's window-system plugins are loaded at
  # run time, so no library link names them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()

include(CPack)
