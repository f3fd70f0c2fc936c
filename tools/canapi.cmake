# ZIRVO_HAVE_CAN_API: whether the library's sources define the exported CAN
# functions. The tool, the examples, their tests and the event benchmarks call
# them; while the library is built up without them, those targets are left
# out so that the rest of the build still links.
set(ZIRVO_HAVE_CAN_API OFF)
file(GLOB _zirvo_library_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sources/zirvo/*.cpp)
foreach(_source ${_zirvo_library_sources})
  file(STRINGS ${_source} _hit REGEX "ZIRVO_CAN_sendFrame[ \t]*\\(" LIMIT_COUNT 1)
  if(_hit)
    set(ZIRVO_HAVE_CAN_API ON)
    break()
  endif()
endforeach()
