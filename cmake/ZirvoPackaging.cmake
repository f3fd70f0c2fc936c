# Debian packages, one per install component:
#   cpack -G DEB    (in the build directory)
# gives libzirvo1 (the library, named after its SONAME), libzirvo-dev,
# zirvo-tools and, when the Python package is part of the build,
# python3-zirvo. Dependencies on other packages are computed from the
# binaries (dpkg-shlibdeps, from dpkg-dev); those between these packages come
# from the component dependencies below. Each package carries what Debian
# asks of it (lintian checks it, ctest -R install_lintian): its copyright
# file and changelog, compressed man pages, a shlibs file and an ldconfig
# trigger for the library, byte-compiling and cleaning for the Python package.
set(ZIRVO_DEB_MAINTAINER "zirvo developers <maintainers@zirvo.example.org>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME zirvo)
# Each package's description starts with a synopsis of its own (the first
# line of CPACK_DEBIAN_<COMPONENT>_DESCRIPTION below); the DEB generator puts
# the package summary in front of it unless the summary is its default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZIRVO_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZIRVO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools link libzirvo.so.1 of this build, which no installed package
# provides yet: dpkg-shlibdeps finds it here, and the dependency on libzirvo1
# comes from the component dependency instead.
get_target_property(_zirvo_library_dir zirvo BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_zirvo_library_dir})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Packages carry stripped binaries, as Debian ships them.
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzirvo${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "client library for vehicle-bus interface devices\nThe zirvo library gives programs CAN, CAN FD, DoCAN (ISO 15765-2), Ethernet\nand proprietary-bus access to interface devices through the velmorad service.")
# A shlibs file, so that dpkg-shlibdeps gives a program linked against
# libzirvo.so.1 its dependency on this package (the ABI only grows: a program
# built now needs this version or a later one). The loader's cache is renewed
# by dpkg's ldconfig trigger; CPack's own ldconfig scripts are dropped after
# packaging (ZirvoDebFinish.cmake).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/deb/libzirvo1/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ZirvoDebFinish.cmake)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzirvo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "client library for vehicle-bus interface devices - development files\nHeaders, the CMake package (find_package(zirvo)), the pkg-config file,\nthe examples and the API reference of the zirvo library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zirvo-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "vehicle-bus interface tool and service\nThe zirvo command-line tool (list devices, watch and send CAN frames,\nISO 15765-2 messages) and velmorad, the service the zirvo library talks to,\nwith a systemd user unit.")

if(ZIRVO_PYTHON_PACKAGE_COMPONENT)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zirvo)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS python3)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS python3-can)
  set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "Python bindings of the zirvo vehicle-bus interface library\nThe zirvo module gives Python 3 programs the devices, CAN and CAN FD buses\nand DoCAN (ISO 15765-2) channels of the zirvo library through ctypes, and\nan interface for python-can named zirvo, so that python-can programs and\ntools reach the buses as interface zirvo, channel DEVICE:BUS.")
  # Byte-compiled on install and cleaned on removal, as Debian's Python
  # packages are (py3compile / py3clean).
  set(ZIRVO_PYTHON_MODULE_DIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${ZIRVO_PYTHON_DIR}/zirvo)
  foreach(script postinst prerm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/python3-zirvo/${script}.in
                   ${PROJECT_BINARY_DIR}/packaging/python/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/python/${script})
  endforeach()
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

# Every package's /usr/share/doc/PACKAGE: the copyright file and the
# changelog (compressed, without name or time stamp). Only in the packages:
# EXCLUDE_FROM_ALL keeps them out of a plain `cmake --install`.
find_program(ZIRVO_GZIP gzip REQUIRED)
# Its newest entry is the version being packaged.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/deb/changelog _zirvo_newest LIMIT_COUNT 1)
if(NOT _zirvo_newest MATCHES "^zirvo \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/deb/changelog: the newest entry is not version ${PROJECT_VERSION}: ${_zirvo_newest}")
endif()
set(_zirvo_changelog ${PROJECT_BINARY_DIR}/packaging/changelog)
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog ${_zirvo_changelog} COPYONLY)
add_custom_command(OUTPUT ${_zirvo_changelog}.gz
                   COMMAND ${ZIRVO_GZIP} -9nkf ${_zirvo_changelog}
                   DEPENDS ${_zirvo_changelog}
                   VERBATIM)
add_custom_target(zirvo_package_docs ALL DEPENDS ${_zirvo_changelog}.gz)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} _upper)
  set(_doc share/doc/${CPACK_DEBIAN_${_upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright ${_zirvo_changelog}.gz
          DESTINATION ${_doc} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
