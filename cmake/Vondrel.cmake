# Build conventions shared by every component.
include(GNUInstallDirs)

# Install layout, relative to the prefix. The build tree mirrors it, so programs find each other
# and their data the same way in both: the programs in libexec/vondrel-notes/, the addons in
# lib/vondrel-native/ (lib/<multiarch>/ under /usr), data in share/vondrel-notes/.
set(VONDREL_INSTALL_PROGRAM_DIR "${CMAKE_INSTALL_LIBEXECDIR}/vondrel-notes")
set(VONDREL_INSTALL_ADDON_DIR "${CMAKE_INSTALL_LIBDIR}/vondrel-native")
set(VONDREL_INSTALL_DATA_DIR "${CMAKE_INSTALL_DATADIR}/vondrel-notes")
foreach(dir IN ITEMS VONDREL_INSTALL_PROGRAM_DIR VONDREL_INSTALL_ADDON_DIR VONDREL_INSTALL_DATA_DIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} (${${dir}}) must be relative to the prefix: set the GNUInstallDirs folders relative")
  endif()
endforeach()
set(VONDREL_BIN_DIR "${CMAKE_BINARY_DIR}/${VONDREL_INSTALL_PROGRAM_DIR}")
set(VONDREL_DATA_DIR "${CMAKE_BINARY_DIR}/${VONDREL_INSTALL_DATA_DIR}")
# The data folder as seen from the programs' folder ("../../share/vondrel-notes").
file(RELATIVE_PATH VONDREL_DATA_FROM_PROGRAMS "/${VONDREL_INSTALL_PROGRAM_DIR}" "/${VONDREL_INSTALL_DATA_DIR}")

# Install components, so a packager can leave one out: "runtime" (programs, addons, data),
# "polkit" (the unlock action) and "desktop" (what starts the widgets with the session).
set(VONDREL_COMPONENT_RUNTIME runtime)
set(VONDREL_COMPONENT_POLKIT polkit)
set(VONDREL_COMPONENT_DESKTOP desktop)
# An install rule that names no component ships with the programs.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME ${VONDREL_COMPONENT_RUNTIME})

# Where the session files go: relative to the prefix, which under /usr is where systemd reads
# user units; XDG autostart entries are read only from /etc/xdg/autostart, which a tree
# configured for /usr therefore names absolutely (the Debian package's conffiles).
set(VONDREL_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING "Folder of systemd user units, relative to the prefix")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_autostart "${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart")
else()
  set(_autostart "${CMAKE_INSTALL_SYSCONFDIR}/xdg/autostart")
endif()
set(VONDREL_AUTOSTART_DIR "${_autostart}" CACHE STRING "Folder of XDG autostart entries")
unset(_autostart)

# Installs a file that starts the widgets with the session into the "desktop" component:
# vondrel_install_session_file(SYSTEMD_USER_UNIT|AUTOSTART <file>).
function(vondrel_install_session_file kind file)
  if(kind STREQUAL "SYSTEMD_USER_UNIT")
    set(destination "${VONDREL_SYSTEMD_USER_UNIT_DIR}")
  elseif(kind STREQUAL "AUTOSTART")
    set(destination "${VONDREL_AUTOSTART_DIR}")
  else()
    message(FATAL_ERROR "vondrel_install_session_file: unknown kind ${kind}")
  endif()
  install(FILES "${file}" DESTINATION "${destination}" COMPONENT ${VONDREL_COMPONENT_DESKTOP})
  if(IS_ABSOLUTE "${destination}")
    cmake_path(GET file FILENAME name)
    set_property(GLOBAL APPEND PROPERTY VONDREL_ABSOLUTE_INSTALLS "${destination}/${name}")
  endif()
endfunction()

# build/<link> as a symbolic link to build/<target>, replacing a folder of an older tree layout.
function(vondrel_build_link link target)
  set(path "${CMAKE_BINARY_DIR}/${link}")
  if(IS_SYMLINK "${path}")
    file(REMOVE "${path}")
  elseif(IS_DIRECTORY "${path}")
    file(REMOVE_RECURSE "${path}")
  endif()
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/${target}")
  file(CREATE_LINK "${target}" "${path}" SYMBOLIC)
endfunction()

# build/bin/ stays, as a link, for the scripts and callers that start programs from there.
vondrel_build_link(bin "${VONDREL_INSTALL_PROGRAM_DIR}")

# Marks a target whose files an install rule names, so that the target "vondrel_shipped" builds
# exactly what a package carries (and none of the tests).
function(vondrel_shipped)
  set_property(GLOBAL APPEND PROPERTY VONDREL_SHIPPED_TARGETS ${ARGN})
  # What the portable build compiles into each file it links (cmake/VondrelPortable.cmake).
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    if(VONDREL_PORTABLE_SOURCES AND NOT type STREQUAL "UTILITY")
      target_sources(${target} PRIVATE ${VONDREL_PORTABLE_SOURCES})
    endif()
  endforeach()
endfunction()

# The target "vondrel_shipped": every marked target. Called once, after every component.
function(vondrel_add_shipped_target)
  get_property(targets GLOBAL PROPERTY VONDREL_SHIPPED_TARGETS)
  add_custom_target(vondrel_shipped)
  add_dependencies(vondrel_shipped ${targets})
endfunction()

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

# A platform backend: vondrel_backend(<name> SOURCES ... [DEPS ...]), a component library in
# platform/ that also sees the backends' private headers in platform/linux/.
function(vondrel_backend name)
  vondrel_library(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vondrel_platform_private)
endfunction()

# A deliverable program: vondrel_program(<name> SOURCES ... [DEPS ...]), built into the build
# tree's program folder (build/bin/ links to it) and installed into the prefix's.
function(vondrel_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${VONDREL_BIN_DIR}")
  vondrel_warnings(${name})
  install(TARGETS ${name} RUNTIME DESTINATION "${VONDREL_INSTALL_PROGRAM_DIR}" COMPONENT ${VONDREL_COMPONENT_RUNTIME})
  vondrel_shipped(${name})
endfunction()

# A library the programs open with dlopen only on the path that needs it, so no other path loads
# its dependencies: vondrel_program_module(<name> SOURCES ... DEPS ...), built beside the programs
# as lib<name>.so and installed with them. Every symbol is resolved at link time, but in the fuzz
# tree, whose clang leaves the sanitizer runtime to the executable that loads the library.
function(vondrel_program_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/linux" "${CMAKE_CURRENT_SOURCE_DIR}/include")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE "LINKER:--as-needed")
  if(NOT VONDREL_FUZZ)
    target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  endif()
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${VONDREL_BIN_DIR}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  vondrel_warnings(${name})
  install(TARGETS ${name} LIBRARY DESTINATION "${VONDREL_INSTALL_PROGRAM_DIR}" COMPONENT ${VONDREL_COMPONENT_RUNTIME})
  vondrel_shipped(${name})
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
# vondrel_test(<name> [ONE_PROCESS] SOURCES ... [DEPS ...] [PROGRAMS <target>...]).
# Each program target is built first and its path reaches the test as the macro
# VONDREL_<TARGET>_PATH (upper case, dashes as underscores), so process tests run the real binary.
# ONE_PROCESS runs all cases as one CTest test in one process, for groups that share a heavy
# component started once.
function(vondrel_test name)
  cmake_parse_arguments(ARG "ONE_PROCESS" "" "SOURCES;DEPS;PROGRAMS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  vondrel_warnings(${name})
  vondrel_program_paths(${name} ${ARG_PROGRAMS})
  if(ARG_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}.")
  endif()
endfunction()
