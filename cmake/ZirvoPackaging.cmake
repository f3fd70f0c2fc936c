# Debian packages, one per install component:
#   cpack -G DEB    (in the build directory)
# gives libzirvo1 (the library, named after its SONAME), libzirvo-dev,
# zirvo-tools and, when the Python package is part of the build,
# python3-zirvo. Dependencies on other packages are computed from the
# binaries (dpkg-shlibdeps, from dpkg-dev); those between these packages come
# from the component dependencies below.
set(ZIRVO_PACKAGE_MAINTAINER "zirvo maintainers <zirvo@localhost>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME zirvo)
# Each package's description starts with a synopsis of its own (the first
# line of CPACK_DEBIAN_<COMPONENT>_DESCRIPTION below); the DEB generator puts
# the package summary in front of it unless the summary is its default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZIRVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZIRVO_PACKAGE_MAINTAINER}")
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
    "client library for vehicle-bus interface devices\n The zirvo library gives programs CAN, CAN FD, DoCAN (ISO 15765-2), Ethernet\n and proprietary-bus access to interface devices through the velmorad service.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzirvo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "client library for vehicle-bus interface devices - development files\n Headers, the CMake package (find_package(zirvo)), the pkg-config file,\n the examples and the API reference of the zirvo library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zirvo-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "vehicle-bus interface tool and service\n The zirvo command-line tool (list devices, watch and send CAN frames,\n ISO 15765-2 messages) and velmorad, the service the zirvo library talks to,\n with a systemd user unit.")

if(ZIRVO_PYTHON_PACKAGE_COMPONENT)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zirvo)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS python3)
  set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "Python bindings of the zirvo vehicle-bus interface library")
endif()

include(CPack)
