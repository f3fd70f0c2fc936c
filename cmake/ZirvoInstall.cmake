# Install rules. Components, one Debian package each (see ZirvoPackaging):
#   runtime  libzirvo.so.1 and its full version       -> libzirvo1
#   dev      headers, libzirvo.so, CMake package,
#            pkg-config file, examples, API reference -> libzirvo-dev
#   tools    zirvo, velmorad, man pages, user unit    -> zirvo-tools
#   python   the Python package                       -> python3-zirvo
include(CMakePackageConfigHelpers)

set(ZIRVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zirvo CACHE STRING
    "Where the CMake package files go (relative to the prefix)")
# zirvo.pc: on a multiarch system (Debian) in the directory of the target
# architecture, which pkg-config searches first and cross builds search only.
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(_zirvo_pkgconfig_dir lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig)
else()
  set(_zirvo_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
set(ZIRVO_PKGCONFIG_INSTALL_DIR ${_zirvo_pkgconfig_dir} CACHE STRING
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

zirvo_install_configured(${PROJECT_SOURCE_DIR}/packaging/zirvo.pc.in zirvo.pc ${ZIRVO_PKGCONFIG_INSTALL_DIR} dev)

# ---------------------------------------------------------------- examples
# The sources with the CMakeLists.txt that builds them against the installed
# package (the smoke test script stays behind: it needs the source tree).
file(GLOB ZIRVO_EXAMPLE_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/examples/*.c ${PROJECT_SOURCE_DIR}/examples/*.cpp)
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${ZIRVO_EXAMPLE_SOURCES}
        DESTINATION ${ZIRVO_EXAMPLES_DIR} COMPONENT dev)

# ------------------------------------------------------------------- tools
# The man pages, gzip-compressed as Debian ships them. zirvo(1) and
# velmorad(8) are written from the programs' own --help (help2man), so that
# every option they list is in the page: zirvo(1) with a section per
# subcommand (packaging/manhelp.py, with the text of
# packaging/zirvo.1.d/SUBCOMMAND.roff), velmorad(8) with the control
# commands of packaging/velmorad.8.h2m. Both run the programs, so only in
# builds whose programs run anywhere (no sanitizer). velmorad.conf(5) is
# written by hand.
find_program(ZIRVO_HELP2MAN help2man)
find_program(ZIRVO_GZIP gzip)
find_program(ZIRVO_MAN_PYTHON NAMES python3)
set(ZIRVO_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(ZIRVO_MAN_PAGES)
set(ZIRVO_MAN_GENERATOR ${PROJECT_SOURCE_DIR}/packaging/manhelp.py)

# zirvo_man_page(NAME SECTION SOURCE DEPENDS...): NAME.SECTION.gz from the
# page SOURCE (written by a command above, or a file), compressed the same
# way every time (no name, no time stamp: -n).
function(zirvo_man_page name section source)
  set(out ${ZIRVO_MAN_DIR}/${name}.${section}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${ZIRVO_GZIP} -9nf -k ${source}
    DEPENDS ${source} ${ARGN}
    VERBATIM)
  set(ZIRVO_MAN_PAGES ${ZIRVO_MAN_PAGES} ${out} PARENT_SCOPE)
endfunction()

if(TARGET zirvo_tool AND TARGET velmorad AND ZIRVO_HELP2MAN AND ZIRVO_GZIP AND ZIRVO_MAN_PYTHON
   AND ZIRVO_SANITIZE STREQUAL "")
  set(zirvo_sections ${PROJECT_SOURCE_DIR}/packaging/zirvo.1.d)
  file(GLOB zirvo_section_files CONFIGURE_DEPENDS ${zirvo_sections}/*.roff)
  add_custom_command(
    OUTPUT ${ZIRVO_MAN_DIR}/zirvo.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZIRVO_MAN_DIR}
    COMMAND ${ZIRVO_MAN_PYTHON} ${ZIRVO_MAN_GENERATOR} commands $<TARGET_FILE:zirvo_tool> ${zirvo_sections}
            ${PROJECT_SOURCE_DIR}/packaging/zirvo.1.h2m ${ZIRVO_MAN_DIR}/zirvo.1.h2m
    # Run by its bare name, so that the usage line says "zirvo".
    COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:zirvo_tool>:$ENV{PATH}"
            ${ZIRVO_HELP2MAN} --no-info --section=1 "--source=zirvo ${PROJECT_VERSION}" --version-string=${PROJECT_VERSION}
            "--name=vehicle-bus interface devices from the command line"
            --include=${ZIRVO_MAN_DIR}/zirvo.1.h2m --output=${ZIRVO_MAN_DIR}/zirvo.1 zirvo
    DEPENDS zirvo_tool ${ZIRVO_MAN_GENERATOR} ${PROJECT_SOURCE_DIR}/packaging/zirvo.1.h2m ${zirvo_section_files}
    COMMENT "Writing the zirvo(1) man page"
    VERBATIM)
  add_custom_command(
    OUTPUT ${ZIRVO_MAN_DIR}/velmorad.8
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZIRVO_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:velmorad>:$ENV{PATH}"
            ${ZIRVO_HELP2MAN} --no-info --section=8 "--source=zirvo ${PROJECT_VERSION}" --version-string=${PROJECT_VERSION}
            "--manual=System Administration" "--name=service for the zirvo vehicle-bus interface library"
            --include=${PROJECT_SOURCE_DIR}/packaging/velmorad.8.h2m --output=${ZIRVO_MAN_DIR}/velmorad.8 velmorad
    DEPENDS velmorad ${PROJECT_SOURCE_DIR}/packaging/velmorad.8.h2m
    COMMENT "Writing the velmorad(8) man page"
    VERBATIM)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/velmorad.conf.5 ${ZIRVO_MAN_DIR}/velmorad.conf.5 @ONLY)
  zirvo_man_page(zirvo 1 ${ZIRVO_MAN_DIR}/zirvo.1)
  zirvo_man_page(velmorad 8 ${ZIRVO_MAN_DIR}/velmorad.8)
  zirvo_man_page(velmorad.conf 5 ${ZIRVO_MAN_DIR}/velmorad.conf.5)
  add_custom_target(zirvo_man ALL DEPENDS ${ZIRVO_MAN_PAGES})
endif()

if(TARGET zirvo_tool AND TARGET velmorad)
  # velmorad is a per-user service (it serves the user who runs it), so it
  # sits in bin next to the tool rather than in sbin.
  install(TARGETS zirvo_tool velmorad RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  zirvo_install_configured(${PROJECT_SOURCE_DIR}/packaging/velmorad.service.in velmorad.service
                           ${ZIRVO_SYSTEMD_USER_UNIT_DIR} tools)
  foreach(page IN LISTS ZIRVO_MAN_PAGES)
    string(REGEX MATCH "\\.([0-9])\\.gz$" _ ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1} COMPONENT tools)
  endforeach()
endif()

# ------------------------------------------------------------------ python
include(ZirvoPythonPackage)

# -------------------------------------------------------------- reference
if(TARGET docs_html)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/reference/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/html
          COMPONENT dev OPTIONAL)
endif()
