# Installing the application the way a desktop application is installed: the executable in bin/, its
# resources in share/quillaran/, the helper tools it runs in libexec/quillaran/, a desktop entry in
# share/applications/ and its icon in share/icons/hicolor/. `make install` runs `cmake --install` with
# the user's ~/.local as the prefix; DESTDIR is honoured.
#
# The install builds nothing and writes nothing into the build folder but CMake's own install manifest
# (overwritten by each install, and kept the folder owner's when root installs), so that
# `sudo make install` after a build as yourself leaves the build folder yours. It leaves a record in the
# installed resources folder: every file it wrote and every folder it created (and the application's own
# folders, whoever made them), so that the uninstall script it installs in the tools folder removes exactly
# those. An install over an earlier one keeps what the earlier one recorded.

include(GNUInstallDirs)

# The application's id: the desktop entry's file name and the icon's name, which the running
# application gives as its desktop file name.
set(QUILL_APP_ID net.quillaran.Quillaran)
set(QUILL_INSTALL_RESOURCES ${CMAKE_INSTALL_DATADIR}/quillaran)
set(QUILL_INSTALL_TOOLS ${CMAKE_INSTALL_LIBEXECDIR}/quillaran)
set(QUILL_ICON_SIZES 16 32 48 64 128 256)

# The executable finds its resources and tools relative to its own folder.
file(RELATIVE_PATH QUILL_RELATIVE_RESOURCES ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/quillaran)
file(RELATIVE_PATH QUILL_RELATIVE_TOOLS ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR}/quillaran)
target_compile_definitions(quill_platform PRIVATE QUILL_INSTALLED_RESOURCES="${QUILL_RELATIVE_RESOURCES}"
                                                  QUILL_INSTALLED_TOOLS="${QUILL_RELATIVE_TOOLS}")
target_compile_definitions(quill_app PRIVATE QUILL_APP_ID="${QUILL_APP_ID}")

# Every folder the rules below install into; the install records those of them (and their parents)
# that it creates.
set(QUILL_INSTALL_FOLDERS ${CMAKE_INSTALL_BINDIR} ${QUILL_INSTALL_RESOURCES} ${QUILL_INSTALL_TOOLS}
    ${CMAKE_INSTALL_DATADIR}/applications ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size ${QUILL_ICON_SIZES})
    list(APPEND QUILL_INSTALL_FOLDERS ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/cmake/QuillInstallSteps.cmake.in
               ${PROJECT_BINARY_DIR}/QuillInstallSteps.cmake @ONLY)
# What the install takes from the build. The install builds nothing: these must be built already.
set(QUILL_BUILT_FILES $<TARGET_FILE:quillaran> $<TARGET_FILE:kextstat> $<TARGET_FILE:kextutil>
    ${PROJECT_BINARY_DIR}/resources/Soundflower.zip)
install(CODE "include(\"${PROJECT_BINARY_DIR}/QuillInstallSteps.cmake\")\nquill_install_begin(\"${QUILL_BUILT_FILES}\")")

install(TARGETS quillaran RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kextstat kextutil RUNTIME DESTINATION ${QUILL_INSTALL_TOOLS})
set(icons)
foreach(size ${QUILL_ICON_SIZES})
    list(APPEND icons ${PROJECT_SOURCE_DIR}/resources/icon-${size}.png)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/icon-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${QUILL_APP_ID}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${QUILL_APP_ID}.svg)
install(FILES ${PROJECT_SOURCE_DIR}/resources/tray.png ${icons} ${PROJECT_BINARY_DIR}/resources/Soundflower.zip
        DESTINATION ${QUILL_INSTALL_RESOURCES})
# The entry's Exec names the installed executable, known only at install time (cmake --install --prefix).
install(CODE "quill_install_desktop_entry()")
# What uninstalling needs, installed beside the helper tools (cmake/QuillUninstall.sh.in).
install(CODE "quill_install_uninstaller()")
install(CODE "quill_install_end()")

# The same removal as `make uninstall`, for this build's prefix: the installed script.
add_custom_target(uninstall
    COMMAND sh ${CMAKE_INSTALL_FULL_LIBEXECDIR}/quillaran/uninstall
    COMMENT "Removing what the install wrote" VERBATIM)
