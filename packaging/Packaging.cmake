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

# Debian ships the manual page and the changelog compressed with gzip -9n (no file name or time
# stamp inside, so that the same sources give the same package).
set(packaging_dir ${CMAKE_BINARY_DIR}/packaging)
set(compressed_docs)
foreach(source ostrevan.1 debian/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${packaging_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/${source} ${packaging_dir}/${name}
    COMMAND gzip -9nf ${packaging_dir}/${name}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${source}
    VERBATIM)
  list(APPEND compressed_docs ${packaging_dir}/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs})
install(FILES ${packaging_dir}/ostrevan.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_dir}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrevan)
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
