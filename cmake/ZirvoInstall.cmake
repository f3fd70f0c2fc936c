# Install rules. Components, one Debian package each (see ZirvoPackaging):
#   runtime  libzirvo.so.1 and its full version       -> libzirvo1
#   dev      headers, libzirvo.so, CMake package,
#            pkg-config file, examples, API reference -> libzirvo-dev
#   tools    zirvo, velmorad, man pages, user unit    -> zirvo-tools
#   python   the Python package                       -> python3-zirvo
include(CMakePackageConfigHelpers)

set(ZIRVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zirvo CACHE STRING
    "Where the CMake package files go (relative to the prefix)")
set(ZIRVO_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
    "Where zirvo.pc goes (relative to the prefix)")
set(ZIRVO_SYSTEMD_USER_UNIT_DIR lib/systemd/user CACHE STRING
    "Where the velmorad user unit goes (relative to the prefix)")
set(ZIRVO_EXAMPLES_DIR ${CMAKE_INSTALL_DOCDIR}/examples)

# ---------------------------------------------------------------- library
install(TARGETS zirvo EXPORT zirvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# Every public header: the C interface (zirvo.h and its extension), the C++
# wrapper, and the exported utility classes in their own folder.
file(GLOB ZIRVO_PUBLIC_HEADERS CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/include/*.h ${PROJECT_SOURCE_DIR}/include/*.hpp)
install(FILES ${ZIRVO_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kalvento DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT dev FILES_MATCHING PATTERN "*.h")

# ---------------------------------------------------------- CMake package
install(EXPORT zirvoTargets NAMESPACE zirvo:: FILE zirvoTargets.cmake
        DESTINATION ${ZIRVO_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zirvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/zirvoConfig.cmake
  INSTALL_DESTINATION ${ZIRVO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/zirvoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/zirvoConfig.cmake ${PROJECT_BINARY_DIR}/cmake/zirvoConfigVersion.cmake
        DESTINATION ${ZIRVO_CMAKE_DIR} COMPONENT dev)

# ---------------------------------------------------- prefix-bound files
# zirvo.pc and the user unit name absolute paths. They are written when
# installing, from the prefix of that install, so that
# `cmake --install --prefix DIR` and the Debian packages (installed to /usr)
# get paths that hold where the files land.
function(zirvo_install_configured template output destination component)
  set(out ${PROJECT_BINARY_DIR}/install-configured/${output})
  install(CODE "
    set(ZIRVO_VERSION \"${PROJECT_VERSION}\")
    set(ZIRVO_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
    set(ZIRVO_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    foreach(pair LIBDIR=${CMAKE_INSTALL_LIBDIR} INCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR} BINDIR=${CMAKE_INSTALL_BINDIR})
      string(REPLACE = \";\" pair \"\${pair}\")
      list(GET pair 0 name)
      list(GET pair 1 dir)
      if(IS_ABSOLUTE \"\${dir}\")
        set(ZIRVO_FULL_\${name} \"\${dir}\")
      else()
        set(ZIRVO_FULL_\${name} \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
      endif()
    endforeach()
    configure_file(\"${template}\" \"${out}\" @ONLY)
  " COMPONENT ${component})
  install(FILES ${out} DESTINATION ${destination} COMPONENT ${component})
endfunction()

zirvo_install_configured(${PROJECT_SOURCE_DIR}/packaging/zirvo.pc.in zirvo.pc ${ZIRVO_PKGCONFIG_DIR} dev)

# ---------------------------------------------------------------- examples
# The sources with the CMakeLists.txt that builds them against the installed
# package (the smoke test script stays behind: it needs the source tree).
file(GLOB ZIRVO_EXAMPLE_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/examples/*.c ${PROJECT_SOURCE_DIR}/examples/*.cpp)
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${ZIRVO_EXAMPLE_SOURCES}
        DESTINATION ${ZIRVO_EXAMPLES_DIR} COMPONENT dev)

# ------------------------------------------------------------------- tools
# zirvo(1) comes from the tool's own --help (help2man). It runs the tool, so
# only in builds whose programs run anywhere (no sanitizer).
find_program(ZIRVO_HELP2MAN help2man)
if(TARGET zirvo_tool AND ZIRVO_HELP2MAN AND ZIRVO_SANITIZE STREQUAL "")
  set(ZIRVO_MAN_PAGE_ZIRVO ${PROJECT_BINARY_DIR}/man/zirvo.1)
  add_custom_command(
    OUTPUT ${ZIRVO_MAN_PAGE_ZIRVO}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    # Run by its bare name, so that the usage line says "zirvo".
    COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:zirvo_tool>:$ENV{PATH}"
            ${ZIRVO_HELP2MAN} --no-info --section=1 "--source=zirvo ${PROJECT_VERSION}" --version-string=${PROJECT_VERSION}
            "--name=vehicle-bus interface devices from the command line"
            --include=${PROJECT_SOURCE_DIR}/packaging/zirvo.1.h2m
            --output=${ZIRVO_MAN_PAGE_ZIRVO} zirvo
    DEPENDS zirvo_tool ${PROJECT_SOURCE_DIR}/packaging/zirvo.1.h2m
    COMMENT "Writing the zirvo(1) man page"
    VERBATIM)
  add_custom_target(zirvo_man ALL DEPENDS ${ZIRVO_MAN_PAGE_ZIRVO})
endif()

if(TARGET zirvo_tool AND TARGET velmorad)
  # velmorad is a per-user service (it serves the user who runs it), so it
  # sits in bin next to the tool rather than in sbin.
  install(TARGETS zirvo_tool velmorad RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  zirvo_install_configured(${PROJECT_SOURCE_DIR}/packaging/velmorad.service.in velmorad.service
                           ${ZIRVO_SYSTEMD_USER_UNIT_DIR} tools)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmorad.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT tools)
  if(ZIRVO_MAN_PAGE_ZIRVO)
    install(FILES ${ZIRVO_MAN_PAGE_ZIRVO} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endif()

# ------------------------------------------------------------------ python
include(ZirvoPythonPackage)

# -------------------------------------------------------------- reference
if(TARGET docs_html)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/reference/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/html
          COMPONENT dev OPTIONAL)
endif()
