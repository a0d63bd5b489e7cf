# Helpers shared by every folder's CMakeLists.txt.
#
# Conventions: a folder's sources are its *.cpp files; files ending in _test.cpp are its unit
# tests and never go into the library, nor do its fakes and fixtures in a testing/ folder (a
# library of their own: tavlo_library(<name>_testing <dir>/testing)). New files are picked up
# without editing any list.

# tavlo_library(<name> <dir> [LIBS ...] [EXCLUDE file ...])
# A static library of every .cpp file under <dir> (recursively) but tests and testing/ folders.
function(tavlo_library name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "(^|/)testing/")
  list(TRANSFORM sources PREPEND ${dir}/)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${ex}$")
  endforeach()
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# tavlo_tests(<name> <dir> [LIBS ...] [OWN_NETWORK] [LAUNCHER cmd] [PROPERTIES ...])
# One GoogleTest executable of every *_test.cpp under <dir>; each case becomes its own ctest test
# so ctest can run them in parallel. OWN_NETWORK runs every case in a network namespace of its
# own with only loopback up (tests/support/in-netns), for tests of servers on the fixed ports.
# LAUNCHER runs the executable through another wrapper.
function(tavlo_tests name dir)
  cmake_parse_arguments(ARG "OWN_NETWORK" "" "LIBS;LAUNCHER;PROPERTIES" ${ARGN})
  if(ARG_OWN_NETWORK)
    set(ARG_LAUNCHER ${CMAKE_SOURCE_DIR}/tests/support/in-netns)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TAVLO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TAVLO_BUNDLE_BIN="${TAVLO_BUNDLE_BIN}"
    TAVLO_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  # The sanitizers make a program several times slower: the few tests that move a lot of data
  # (a mebibyte into every route of the app, say) take longer than five minutes there.
  set(timeout 300)
  if(TAVLO_SANITIZE)
    set(timeout 900)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout} ${ARG_PROPERTIES})
endfunction()
