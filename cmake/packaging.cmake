# Installation and the Debian package: the launcher, its systemd unit, its
# manual page and the package's documentation. Nothing of the daemon's (its
# directories, configuration or secrets) is installed: the launcher and the
# daemon's own installation program create those.
#
#   cmake --build build --target package     # or: (cd build && cpack)
#   -> build/runtarn_<version>_amd64.deb

# The unit starts /usr/sbin/runtarn, so a plain "cmake --install" puts the
# launcher there too unless another prefix was asked for.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix" FORCE)
endif()
include(GNUInstallDirs)

set(RUNTARN_SYSTEMD_UNIT_DIR /lib/systemd/system
    CACHE PATH "Directory of the packaged systemd system units")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_bin ${PROJECT_BINARY_DIR}/packaging)

# Compressed documents without a name or time stamp in the gzip header, so
# that the same sources give the same package.
function(_runtarn_gzip src out)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_bin}
    COMMAND gzip -9n -c ${src} > ${out}
    DEPENDS ${src}
    COMMENT "Compressing ${src}"
    VERBATIM)
endfunction()
_runtarn_gzip(${_pkg_src}/runtarn.8 ${_pkg_bin}/runtarn.8.gz)
_runtarn_gzip(${_pkg_src}/deb/changelog ${_pkg_bin}/changelog.gz)
add_custom_target(runtarn_docs ALL DEPENDS ${_pkg_bin}/runtarn.8.gz ${_pkg_bin}/changelog.gz)

install(TARGETS runtarn RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${_pkg_src}/tarn.service DESTINATION ${RUNTARN_SYSTEMD_UNIT_DIR})
install(FILES ${_pkg_bin}/runtarn.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${_pkg_src}/deb/copyright ${_pkg_bin}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME runtarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Orvane)
set(CPACK_PACKAGE_CONTACT "Orvane <support@orvane.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher and supervisor of the Orvane TARN daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "runtarn keeps the on-premises daemon of the Orvane cloud service running.\n"
    "It installs the daemon from signed, optionally encrypted packages fetched\n"
    "over HTTPS, runs it under a privileged helper with its output captured\n"
    "into rotating files, restarts it with growing pauses when it fails, and\n"
    "refuses to run twice. The service tarn.service is not enabled on\n"
    "installation: provide the secrets document first.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The unit waits with pidwait --cgroup for the daemon to end after a crash of
# the launcher.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps (>= 2:4.0)")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg_src}/deb/postinst ${_pkg_src}/deb/prerm ${_pkg_src}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
