# The Linux package: a relocatable folder
#   bin/pemberlux
#   lib/pemberlux/pemberlux-gtk.so   the desktop module (GTK, WebKitGTK)
#   share/pemberlux/               pages, assets/, .pemberlux/VERSION, kwin/, gnome-shell/
#   share/applications/com.pemberlux.agent.desktop
#   share/icons/hicolor/scalable/apps/pemberlux.svg
#   share/metainfo/com.pemberlux.agent.metainfo.xml
#   share/man/man1/pemberlux.1, share/bash-completion/, share/zsh/, share/fish/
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

# The software centre's entry; its release date follows SOURCE_DATE_EPOCH.
string(TIMESTAMP PEMBERLUX_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file("${PEMBERLUX_PACKAGING}/com.pemberlux.agent.metainfo.xml.in"
  "${PROJECT_BINARY_DIR}/com.pemberlux.agent.metainfo.xml" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/com.pemberlux.agent.metainfo.xml" DESTINATION share/metainfo)

# The manual page and the completions, printed by the program from its own
# command line, so they list what --help lists.
set(PEMBERLUX_DOCS "${PROJECT_BINARY_DIR}/docs")
set(PEMBERLUX_DOC_FILES
  "${PEMBERLUX_DOCS}/pemberlux.1" "${PEMBERLUX_DOCS}/pemberlux.bash" "${PEMBERLUX_DOCS}/_pemberlux"
  "${PEMBERLUX_DOCS}/pemberlux.fish")
add_custom_command(OUTPUT ${PEMBERLUX_DOC_FILES}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PEMBERLUX_DOCS}"
  COMMAND sh -c "\"$1\" man-page >\"$2/pemberlux.1\" && \"$1\" completions bash >\"$2/pemberlux.bash\" && \"$1\" completions zsh >\"$2/_pemberlux\" && \"$1\" completions fish >\"$2/pemberlux.fish\""
    sh "$<TARGET_FILE:pemberlux>" "${PEMBERLUX_DOCS}"
  DEPENDS pemberlux
  COMMENT "Writing the manual page and the shell completions"
  VERBATIM)
add_custom_target(pemberlux-docs ALL DEPENDS ${PEMBERLUX_DOC_FILES})
install(FILES "${PEMBERLUX_DOCS}/pemberlux.1" DESTINATION share/man/man1)
install(FILES "${PEMBERLUX_DOCS}/pemberlux.bash" DESTINATION share/bash-completion/completions
  RENAME pemberlux)
install(FILES "${PEMBERLUX_DOCS}/_pemberlux" DESTINATION share/zsh/vendor-completions)
install(FILES "${PEMBERLUX_DOCS}/pemberlux.fish" DESTINATION share/fish/vendor_completions.d)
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
