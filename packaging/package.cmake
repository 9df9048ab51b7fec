# The Debian package: cpack -G DEB in a configured build tree makes
# pelnix_<version>_<arch>.deb from what `cmake --install` installs, under
# /usr. Its dependencies come from dpkg-shlibdeps (package dpkg-dev); the
# binaries are stripped in the package only, `cmake --install` keeps them as
# built unless given --strip.
include(GNUInstallDirs)

# Debian's documentation files: the copyright notice and the changelog,
# compressed as the policy asks.
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
                   COMMAND gzip -9n -c changelog > changelog.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
                   WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/packaging
                   VERBATIM)
add_custom_target(pelnix-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# An example /etc/pelnix/config with every setting at its default.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/config.example DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Example units of systemd's socket activation for pelnix-disk serve.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/systemd/pelnix-disk.socket ${CMAKE_CURRENT_LIST_DIR}/systemd/pelnix-disk.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The bash completions, where bash-completion loads them on demand.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completion/pelnix-disk ${CMAKE_CURRENT_LIST_DIR}/completion/pelnix-mapper
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelnix)
set(CPACK_PACKAGE_VENDOR "Pelnix disk tools developers")
set(CPACK_PACKAGE_CONTACT "Pelnix disk tools developers <devel@pelnix.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tools for COW virtual hard disks and network block devices")
set(CPACK_PACKAGE_DESCRIPTION "pelnix-mapper prints the partition table of a virtual hard disk kept in
copy-on-write (COW) disk files, or maps one of its partitions onto a kernel
network block device (/dev/nbdN) so that the host can mount it, read-write
or read-only. pelnix-disk creates, inspects, commits, shrinks, copies and
deletes such disks.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip_comment.cmake)
set(CPACK_PELNIX_STRIP ${CMAKE_STRIP})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pelnix-disk fuse mounts through fusermount3 for a user without root.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fuse3)
include(CPack)
