# Installation layout and the Debian package (`make package`).
include(GNUInstallDirs)

install(TARGETS ostrevan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A plain strip keeps the compiler's .comment section; drop it as Debian's own packages do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ostrevan\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ostrevan.service DESTINATION lib/systemd/system)

# The package depends on the libraries of the Debian release it is built on (libboost-json1.81.0
# and libssl3 on Debian 12, libboost-json1.83.0 and libssl3t64 on Debian 13), so it installs on
# that release only. Debian 12's keeps the plain version; a later release's says which in its
# version and file name (0.9.4+deb13, ostrevan_0.9.4+deb13_arm64.deb), so that the two files cannot
# be taken for one another, and it sorts above the Debian 12 one on a machine upgraded from it.
file(STRINGS /etc/os-release os_release REGEX "^(VERSION_ID|VERSION_CODENAME)=")
string(REGEX REPLACE ".*VERSION_ID=\"?([0-9]+).*" "\\1" debian_release "${os_release}")
string(REGEX REPLACE ".*VERSION_CODENAME=([a-z]+).*" "\\1" debian_suite "${os_release}")
set(package_version ${PROJECT_VERSION})
if(debian_release MATCHES "^[0-9]+$" AND debian_release GREATER 12)
  set(package_version ${PROJECT_VERSION}+deb${debian_release})
endif()

# Debian ships the manual page and the changelog compressed with gzip -9n (no file name or time
# stamp inside, so that the same sources give the same package). The changelog's latest entry is
# the package's version: a later release's build gets an entry of its own on top.
set(packaging_dir ${CMAKE_BINARY_DIR}/packaging)
set(changelog ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
if(NOT package_version STREQUAL PROJECT_VERSION)
  # The entry is a minute younger than the one below it, as Debian wants every entry newer.
  file(STRINGS ${changelog} changelog_signature REGEX "^ -- " LIMIT_COUNT 1)
  string(REGEX REPLACE "^(.*>  )(.*)$" "\\1" changelog_maintainer "${changelog_signature}")
  string(REGEX REPLACE "^(.*>  )(.*)$" "\\2" changelog_date "${changelog_signature}")
  execute_process(COMMAND date -u -d "${changelog_date}" +%s OUTPUT_VARIABLE changelog_epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  math(EXPR changelog_epoch "${changelog_epoch} + 60")
  execute_process(COMMAND date -u -R -d @${changelog_epoch} OUTPUT_VARIABLE changelog_date
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${changelog} changelog_text)
  set(changelog ${packaging_dir}/changelog-${debian_suite})
  file(WRITE ${changelog} "ostrevan (${package_version}) ${debian_suite}; urgency=medium

  * Built for Debian ${debian_release} (${debian_suite}) and its libraries.

${changelog_maintainer}${changelog_date}

${changelog_text}")
endif()
set(compressed_docs)
foreach(source ${CMAKE_CURRENT_LIST_DIR}/ostrevan.1 ${changelog})
  set(name ostrevan.1)
  if(NOT source MATCHES "ostrevan.1$")
    set(name changelog)
  endif()
  add_custom_command(OUTPUT ${packaging_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${packaging_dir}/${name}
    COMMAND gzip -9nf ${packaging_dir}/${name}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND compressed_docs ${packaging_dir}/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs})
install(FILES ${packaging_dir}/ostrevan.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_dir}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrevan)
set(CPACK_DEBIAN_PACKAGE_VERSION ${package_version})
set(CPACK_PACKAGE_VENDOR "Pallumet")
set(CPACK_PACKAGE_CONTACT "Ostrevan maintainers <ostrevan@pallumet.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print agent connecting local printers to the Pallumet service")
# Debian wants the long description in lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "Ostrevan keeps one authenticated WebSocket link (TLS) to the Pallumet print
relay and delivers the bytes of every print job it receives, unchanged, to a
network printer (raw TCP) or to a local CUPS queue through lpr. It reconnects
when the relay goes away.

A control panel on http://127.0.0.1:40009/ shows the link, connects and
disconnects it, edits the settings and shows the last 250 events. The package
runs the agent as the sandboxed systemd service ostrevan.service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups-bsd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A cross build's toolchain file names the Architecture field (CPACK_DEBIAN_PACKAGE_ARCHITECTURE).
if(CMAKE_CROSSCOMPILING)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CrossPackage.cmake)
endif()
include(CPack)
