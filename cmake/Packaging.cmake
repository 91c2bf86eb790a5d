# The installed client and its Debian package.
#
# The client finds its assets in <folder of the executable>/../assets (the folder is read
# from /proc/self/exe, so links to the executable do not matter). The installation keeps that
# shape in one folder of its own and links the command into bin/:
#   <prefix>/lib/talvex/bin/talvex         the client
#   <prefix>/lib/talvex/assets/...         pictures, icons, fonts, libs/talvexlabfw, libs/Country.mmdb
#   <prefix>/bin/talvex -> ../lib/talvex/bin/talvex
#   <prefix>/share/applications/talvex.desktop
#   <prefix>/share/icons/hicolor/<size>/apps/talvex.png (16 to 256) and scalable/apps/talvex.svg
# `cpack -G DEB` in the build folder makes talvex_<version>_amd64.deb of it.

include(GNUInstallDirs)

if(TARGET talvex)
  install(TARGETS talvex RUNTIME DESTINATION ${TALVEX_INSTALL_HOME}/bin)
  install(CODE "
    set(links \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(MAKE_DIRECTORY \"\${links}\")
    file(CREATE_LINK ../${TALVEX_INSTALL_HOME}/bin/talvex \"\${links}/talvex\" SYMBOLIC)
    message(STATUS \"Installing: \${links}/talvex -> ../${TALVEX_INSTALL_HOME}/bin/talvex\")")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/client/app/talvex.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The layout as installed into a scratch prefix, checked file by file.
if(TALVEX_BUILD_TESTS)
  add_test(NAME client.install_layout
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DHOME_DIR=${TALVEX_INSTALL_HOME}
                   -DWITH_CLIENT=$<TARGET_EXISTS:talvex>
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckInstall.cmake)
  set_tests_properties(client.install_layout PROPERTIES LABELS client TIMEOUT 120)
  # The Debian package of a plain build, made and checked as apt sees it; the program
  # unpacked from it is started, and a client's start ends every core of this user.
  if(TARGET talvex AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    add_test(NAME client.deb_package
             COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/client/tests/package/test_deb_package.py
                     --build-dir ${CMAKE_BINARY_DIR})
    set_tests_properties(client.deb_package PROPERTIES
      LABELS client TIMEOUT 600 RESOURCE_LOCK talvex_fixed_ports RUN_SERIAL TRUE)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvex)
set(CPACK_PACKAGE_VENDOR Talvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "One-button desktop client of the Talvex proxy service")
set(CPACK_PACKAGE_DESCRIPTION
    "Talvex connects this computer through the Talvex proxy service with one button. It runs its own proxy core (talvexlabfw) and points the desktop's proxy settings at it while connected.")
set(CPACK_PACKAGE_CONTACT "Talvex <${TALVEX_SUPPORT_EMAIL}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://talvex.net)
# The libraries the programs link come from dpkg-shlibdeps; what Qt loads at run time
# (the X11 platform plugin, the QML modules of the views, the SVG image plugin) and the
# Chinese font are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, libqt6svg6, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-templates, qml6-module-qtqml, qml6-module-qtqml-models, qml6-module-qtqml-workerscript, fonts-noto-cjk")
# The desktop's proxy settings are written with gsettings (GNOME) or kwriteconfig5 (KDE).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libglib2.0-bin, gsettings-desktop-schemas")
set(CPACK_STRIP_FILES ON)
include(CPack)
