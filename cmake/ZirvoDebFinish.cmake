# Run by cpack after the DEB generator (CPACK_POST_BUILD_SCRIPTS).
# For a package with a shared library in /usr/lib CPack writes postinst and
# postrm scripts that call ldconfig; Debian renews the loader's cache through
# dpkg's ldconfig trigger instead, which the library package declares
# (packaging/deb/libzirvo1/triggers). The library package is therefore built
# again without those two scripts; its files and other control files stay.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}_.*\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not unpack ${deb}")
  endif()
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}"
                  OUTPUT_QUIET RESULT_VARIABLE failed)
  file(REMOVE_RECURSE "${tree}")
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not build ${deb} again")
  endif()
endforeach()
