# What `cmake --install` lays out, and the Debian package CPack builds from it.
#
#   <prefix>/lib/velmora/    the program folder: velmora, velmora-restore,
#                            velmora-bay, velmora-indexreader, the two device
#                            libraries, Language.txt and the language files,
#                            manual/manual.chm and its HTML pages,
#                            support.ini, demo/backup.mdkb
#   /etc/velmora/support.ini the administrator's support settings
#   <prefix>/bin/            links to the three commands in the program folder
#   <prefix>/share/          desktop entry, icons, AppStream metadata, manual
#                            pages, copyright and changelog
#
# The programs find their folder through the real path of their executable,
# so the links in <prefix>/bin work wherever the prefix is.

set(VELMORA_PROGRAM_DIR lib/velmora)
set(VELMORA_APP_ID org.velmora.Velmora)
set(desktop_sources ${PROJECT_SOURCE_DIR}/data/desktop)
set(package_work ${CMAKE_BINARY_DIR}/package)
# Directories and files as Debian wants them, whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

# The version of the package's changelog and of its AppStream release must be
# the project's own.
file(STRINGS ${PROJECT_SOURCE_DIR}/data/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^velmora \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "data/debian/changelog does not begin with version ${PROJECT_VERSION}: ${changelog_top}")
endif()
file(READ ${desktop_sources}/${VELMORA_APP_ID}.metainfo.xml metainfo)
if(NOT metainfo MATCHES "<release version=\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "the AppStream metadata has no release ${PROJECT_VERSION}")
endif()

# The application icon in the hicolor sizes, drawn from its SVG.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(GZIP gzip REQUIRED)
set(icon_svg ${desktop_sources}/${VELMORA_APP_ID}.svg)
set(icon_sizes 16 22 24 32 48 64 128 256)
set(package_outputs)
foreach(size ${icon_sizes})
  set(png ${package_work}/icons/${size}x${size}/${VELMORA_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${package_work}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${icon_svg}
    DEPENDS ${icon_svg}
    COMMENT "Drawing the ${size}x${size} icon")
  list(APPEND package_outputs ${png})
endforeach()

# Manual pages and the changelog, compressed as Debian wants them (-n: no name
# or time stamp inside, so the same sources give the same bytes).
set(man_pages velmora velmora-restore velmora-bay)
foreach(page ${man_pages})
  set(gz ${package_work}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${package_work}/man
    COMMAND sh -c "${GZIP} -9n -c \"$1\" > \"$2\"" gzip ${PROJECT_SOURCE_DIR}/data/man/${page}.1 ${gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/data/man/${page}.1
    VERBATIM)
  list(APPEND package_outputs ${gz})
endforeach()
set(changelog_gz ${package_work}/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND sh -c "${GZIP} -9n -c \"$1\" > \"$2\"" gzip ${PROJECT_SOURCE_DIR}/data/debian/changelog ${changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/data/debian/changelog
  VERBATIM)
list(APPEND package_outputs ${changelog_gz})
add_custom_target(velmora_package_files ALL DEPENDS ${package_outputs})

# Everything the package holds, for a build of the package alone (scripts/package).
add_custom_target(velmora_installed)
add_dependencies(velmora_installed velmora velmora-restore velmora-bay velmora-indexreader velmora-discreader
  FoxSDKU32w KQRobots20
  velmora_data velmora_manual velmora_package_files)

# The program folder.
install(TARGETS velmora velmora-restore velmora-bay velmora-indexreader velmora-discreader
  RUNTIME DESTINATION ${VELMORA_PROGRAM_DIR})
install(TARGETS FoxSDKU32w KQRobots20
  LIBRARY DESTINATION ${VELMORA_PROGRAM_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/program/ DESTINATION ${VELMORA_PROGRAM_DIR})
install(FILES ${VELMORA_BIN}/manual/manual.chm ${VELMORA_MANUAL_PAGES} DESTINATION ${VELMORA_PROGRAM_DIR}/manual)
# The support settings an administrator may edit: a configuration file, kept
# over an upgrade, which the program reads before the program folder's own.
install(FILES ${PROJECT_SOURCE_DIR}/data/program/support.ini DESTINATION /etc/velmora)
file(WRITE ${package_work}/conffiles "/etc/velmora/support.ini\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${package_work}/conffiles)
install(FILES ${PROJECT_SOURCE_DIR}/data/demo/backup.mdkb DESTINATION ${VELMORA_PROGRAM_DIR}/demo)

# The commands on PATH: relative links into the program folder, made here and
# installed as links.
file(MAKE_DIRECTORY ${package_work}/bin)
foreach(command velmora velmora-restore velmora-bay)
  file(CREATE_LINK ../${VELMORA_PROGRAM_DIR}/${command} ${package_work}/bin/${command} SYMBOLIC)
  install(FILES ${package_work}/bin/${command} DESTINATION bin)
endforeach()

# The desktop's view of the program.
install(FILES ${desktop_sources}/${VELMORA_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${desktop_sources}/${VELMORA_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${icon_svg} DESTINATION share/icons/hicolor/scalable/apps)
foreach(size ${icon_sizes})
  install(FILES ${package_work}/icons/${size}x${size}/${VELMORA_APP_ID}.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
foreach(page ${man_pages})
  install(FILES ${package_work}/man/${page}.1.gz DESTINATION share/man/man1)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/copyright ${changelog_gz} DESTINATION share/doc/velmora)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora Developers")
set(CPACK_PACKAGE_CONTACT "Velmora Developers <developers@velmora.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velmora Developers <developers@velmora.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://velmora.org/)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "restore archived optical discs to this computer")
# The long description; CPack puts the summary line above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Velmora restores the contents of archived optical discs (CD, DVD and BD) to
this computer, one disc after another: by hand, with the tray opening and a
prompt waiting for the next disc, or through a disc robot (autoloader).
It copies each disc's tree with progress and Cancel, names a folder for every
disc, sorts discs by kind or puts files back into their original folders
through the disc's index database, joins files split across discs and keeps
a run report.
.
The package holds the program, velmora-restore (the restore run without a
window) and velmora-bay (the virtual device bay of drives, discs and robots).")
# Libraries from the binaries; the toolkit's platform plugins are loaded at
# run time, so no binary names them, and the disc reader mounts through fuse3's
# fusermount3 when the program does not run as root. (CPack adds ldconfig calls for any shared
# library under /usr/lib; the two device libraries are private to the program
# folder, so those calls are harmless and lintian only warns about them.)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fuse3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, qt6-translations-l10n")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
