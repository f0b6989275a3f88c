# Node-API addons.
#
# vondrel_addon(<name> SOURCES ... [DEPS ...] [VERSION_SCRIPT <file>]
#               [NODE_ADDON_API] [CPP_EXCEPTIONS] [TESTING])
#
# Builds the module library <name>.node that Node.js loads with `require`, in the build tree's
# addon folder (build/addons/ links to it):
# compiled for Node-API version 8 with hidden visibility, so only what a source marks with
# default visibility is exported. It is linked without -Wl,--no-undefined, because the `napi_*`
# symbols stay undefined and are resolved from the hosting Node.js process at load time, and with
# --as-needed, so shared libraries of static dependencies that the addon does not use are not
# loaded into that process.
#
#   VERSION_SCRIPT  linker version script naming the exported symbols; hidden visibility alone
#                   still exports the weak symbols of inline C++ library code.
#   NODE_ADDON_API  compile against node-addon-api with its C++ exceptions disabled.
#   CPP_EXCEPTIONS  compile against node-addon-api with C++ exceptions enabled, and with
#                   NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS so that a callback that runs while its
#                   environment shuts down does not abort the process.
#   TESTING         a test build of an addon (its name must contain "_testing"): built beside the
#                   real ones, never installed.

set(VONDREL_ADDON_DIR "${CMAKE_BINARY_DIR}/${VONDREL_INSTALL_ADDON_DIR}")
vondrel_build_link(addons "${VONDREL_INSTALL_ADDON_DIR}")

function(vondrel_addon name)
  cmake_parse_arguments(ARG "NODE_ADDON_API;CPP_EXCEPTIONS;TESTING" "VERSION_SCRIPT" "SOURCES;DEPS" ${ARGN})
  if(ARG_TESTING AND NOT name MATCHES "_testing")
    message(FATAL_ERROR "vondrel_addon(${name}): a test build needs \"_testing\" in its name")
  endif()

  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY "${VONDREL_ADDON_DIR}"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${name} PRIVATE NAPI_VERSION=8)
  target_link_libraries(${name} PRIVATE NodeApi::headers ${ARG_DEPS})
  target_link_options(${name} PRIVATE "LINKER:--as-needed")

  if(ARG_CPP_EXCEPTIONS)
    target_link_libraries(${name} PRIVATE NodeApi::addon_api)
    target_compile_definitions(${name} PRIVATE NODE_ADDON_API_CPP_EXCEPTIONS NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS)
    target_compile_options(${name} PRIVATE -fexceptions)
  elseif(ARG_NODE_ADDON_API)
    target_link_libraries(${name} PRIVATE NodeApi::addon_api)
    target_compile_definitions(${name} PRIVATE NODE_ADDON_API_DISABLE_CPP_EXCEPTIONS)
  endif()

  if(ARG_VERSION_SCRIPT)
    cmake_path(ABSOLUTE_PATH ARG_VERSION_SCRIPT BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_options(${name} PRIVATE "LINKER:--version-script=${ARG_VERSION_SCRIPT}")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${ARG_VERSION_SCRIPT}")
  endif()

  vondrel_warnings(${name})
  if(NOT ARG_TESTING)
    install(TARGETS ${name} LIBRARY DESTINATION "${VONDREL_INSTALL_ADDON_DIR}" COMPONENT ${VONDREL_COMPONENT_RUNTIME})
    vondrel_shipped(${name})
  endif()
endfunction()
