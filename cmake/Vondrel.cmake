# Build conventions shared by every component.

# Programs the application starts land in build/bin/.
set(VONDREL_BIN_DIR "${CMAKE_BINARY_DIR}/bin")

# Warnings as errors for our own code only; third-party headers come in as system includes.
function(vondrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A component library: vondrel_library(<name> SOURCES ... [DEPS ...]).
# Its public headers live in <folder>/include/.
function(vondrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vondrel_warnings(${name})
endfunction()

# A deliverable program: vondrel_program(<name> SOURCES ... [DEPS ...]), built into build/bin/.
function(vondrel_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${VONDREL_BIN_DIR}")
  vondrel_warnings(${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# Builds each program target before `target` and hands its path to `target`'s sources as the
# macro VONDREL_<PROGRAM>_PATH (upper case, dashes as underscores).
function(vondrel_program_paths target)
  foreach(program IN LISTS ARGN)
    add_dependencies(${target} ${program})
    string(TOUPPER "${program}" var)
    string(REPLACE "-" "_" var "${var}")
    target_compile_definitions(${target} PRIVATE "VONDREL_${var}_PATH=\"$<TARGET_FILE:${program}>\"")
  endforeach()
endfunction()

# A GoogleTest binary whose cases CTest lists one by one:
# vondrel_test(<name> SOURCES ... [DEPS ...] [PROGRAMS <target>...]).
# Each program target is built first and its path reaches the test as the macro
# VONDREL_<TARGET>_PATH (upper case, dashes as underscores), so process tests run the real binary.
function(vondrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROGRAMS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  vondrel_warnings(${name})
  vondrel_program_paths(${name} ${ARG_PROGRAMS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}.")
endfunction()
