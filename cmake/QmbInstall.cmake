# The installed layout and the packages.
#
#   host build:    bin/qmbpack, share/qmb/loader.exe and QMBSETUP.DLL (from the Windows build's
#                  folder QMB_LAUNCHER_DIR, which the main build script builds first), the manual
#                  page and the README; CPack makes a Debian package of it.
#   Windows build: qmbpack.exe, share/qmb/loader.exe and QMBSETUP.DLL, README.md, copyright.txt
#                  (cmake/windows/copyright, the parts qmbpack.exe is linked from); CPack makes
#                  a zip.
#   both:          the payload library for engine authors (docs/engine-authors.md): include/ with
#                  payload/payload.h and what it includes, lib/libqmbpayload.a (a Windows
#                  library: in the host layout under share/qmb/, taken from the Windows build).
#
# qmbpack finds the launcher of either layout from its own path (tools/qmbpack/launcher_path.h).
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME qmbpack)
set(CPACK_PACKAGE_VERSION ${QMB_TOOL_VERSION})
set(CPACK_PACKAGE_VENDOR "qmb developers")
set(CPACK_PACKAGE_CONTACT "qmb developers <qmb@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "builds, inspects and verifies qmb setup executables")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

# The headers an engine includes: the library's, and the common ground they stand on.
set(QMB_SDK_HEADERS ${PROJECT_SOURCE_DIR}/payload/payload.h ${PROJECT_SOURCE_DIR}/payload/name.h
    ${PROJECT_SOURCE_DIR}/payload/sha256.h)
function(qmb_install_sdk include_dir lib_file lib_dir doc_dir)
  install(FILES ${QMB_SDK_HEADERS} DESTINATION ${include_dir}/payload)
  install(FILES ${PROJECT_SOURCE_DIR}/base/base.h DESTINATION ${include_dir}/base)
  install(FILES ${PROJECT_SOURCE_DIR}/port/win32/qmb_port.h DESTINATION ${include_dir})
  install(FILES ${lib_file} DESTINATION ${lib_dir})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/engine-authors.md ${PROJECT_SOURCE_DIR}/docs/manifest-format.md
    DESTINATION ${doc_dir})
endfunction()

if(WIN32)
  install(TARGETS qmbpack RUNTIME DESTINATION .)
  qmb_install_sdk(include ${CMAKE_BINARY_DIR}/lib/libqmbpayload.a lib .)
  install(FILES $<TARGET_FILE:loader> $<TARGET_FILE:qmb_setup> DESTINATION share/qmb)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/windows/copyright DESTINATION . RENAME copyright.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

install(TARGETS qmbpack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QMB_LAUNCHER_DIR}/loader.exe ${QMB_LAUNCHER_DIR}/QMBSETUP.DLL DESTINATION ${CMAKE_INSTALL_DATADIR}/qmb)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qmbpack)
qmb_install_sdk(${CMAKE_INSTALL_DATADIR}/qmb/include ${QMB_LAUNCHER_DIR}/../lib/libqmbpayload.a
  ${CMAKE_INSTALL_DATADIR}/qmb/lib ${CMAKE_INSTALL_DATADIR}/doc/qmbpack)

# The manual page and the Debian documentation files, compressed as Debian wants them.
set(_pkg ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_pkg})
find_program(QMB_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${_pkg}/qmbpack.1.gz
  COMMAND ${QMB_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/tools/qmbpack/qmbpack.1 > ${_pkg}/qmbpack.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/qmbpack/qmbpack.1 VERBATIM)
add_custom_command(OUTPUT ${_pkg}/changelog.gz
  COMMAND ${QMB_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${_pkg}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog VERBATIM)
add_custom_target(qmbpack_docs ALL DEPENDS ${_pkg}/qmbpack.1.gz ${_pkg}/changelog.gz)
install(FILES ${_pkg}/qmbpack.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_pkg}/changelog.gz ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qmbpack)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME qmbpack)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/qmb")
set(CPACK_PACKAGE_DESCRIPTION "qmbpack puts a self-contained setup executable for 32-bit Windows together\nfrom the launcher, a setup engine library and the files of a payload, and\ninspects, changes and verifies such setup executables. The package holds the\nlauncher and the setup engine, which installs a payload into a folder.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
