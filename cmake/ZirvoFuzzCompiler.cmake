# ZIRVO_FUZZ_CXX: the clang++ that builds the libFuzzer targets of the
# library and of velmorad, whatever compiler builds the rest (libFuzzer is a
# clang feature). The build's own compiler when it is clang, else the first
# clang++ on the path; set ZIRVO_FUZZ_CXX to choose another.
include_guard(GLOBAL)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_zirvo_fuzz_hint ${CMAKE_CXX_COMPILER})
endif()
find_program(ZIRVO_FUZZ_CXX
  NAMES ${_zirvo_fuzz_hint} clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14
  DOC "clang++ for the libFuzzer targets")
unset(_zirvo_fuzz_hint)
