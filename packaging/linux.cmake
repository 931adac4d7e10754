# The Linux package: a relocatable folder
#   bin/pemberlux
#   lib/pemberlux/pemberlux-gtk.so   the desktop module (GTK, WebKitGTK)
#   share/pemberlux/               pages, assets/, .pemberlux/VERSION, kwin/, gnome-shell/
#   share/applications/com.pemberlux.agent.desktop
#   share/icons/hicolor/scalable/apps/pemberlux.svg
#   lib/systemd/user/pemberlux.service
#   install.sh
# `cmake --install <build> --prefix <folder>` makes it; `cpack` packs it as
# pemberlux-<version>-linux-<arch>.tar.gz with the folder at its top.
include(GNUInstallDirs)

file(STRINGS "${PROJECT_SOURCE_DIR}/.pemberlux/VERSION" PEMBERLUX_PACKAGE_VERSION LIMIT_COUNT 1)
string(STRIP "${PEMBERLUX_PACKAGE_VERSION}" PEMBERLUX_PACKAGE_VERSION)

install(TARGETS pemberlux RUNTIME DESTINATION bin)
install(FILES "${PROJECT_SOURCE_DIR}/.pemberlux/VERSION" DESTINATION share/pemberlux/.pemberlux)
install(TARGETS pemberlux-gtk LIBRARY DESTINATION lib/pemberlux)
install(TARGETS pemberlux-net RUNTIME DESTINATION lib/pemberlux)
# The pages with their style sheets, scripts and assets/.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/agent/desktop/pages/" DESTINATION share/pemberlux)
set(PEMBERLUX_PACKAGING "${PROJECT_SOURCE_DIR}/packaging/linux")
install(FILES "${PEMBERLUX_PACKAGING}/com.pemberlux.agent.desktop" DESTINATION share/applications)
install(FILES "${PEMBERLUX_PACKAGING}/pemberlux.svg" DESTINATION share/icons/hicolor/scalable/apps)
install(FILES "${PEMBERLUX_PACKAGING}/pemberlux.service" DESTINATION lib/systemd/user)
install(PROGRAMS "${PEMBERLUX_PACKAGING}/install.sh" DESTINATION .)
# The desktop-shell reporters of the front application.
install(DIRECTORY "${PEMBERLUX_PACKAGING}/kwin" "${PEMBERLUX_PACKAGING}/gnome-shell"
  DESTINATION share/pemberlux)

set(CPACK_PACKAGE_NAME pemberlux)
set(CPACK_PACKAGE_VENDOR Pemberlux)
set(CPACK_PACKAGE_VERSION "${PEMBERLUX_PACKAGE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Automatic coding-time tracker")
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_FILE_NAME "pemberlux-${PEMBERLUX_PACKAGE_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)
