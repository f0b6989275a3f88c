# Finds the Node-API headers that the addons compile against, from the npm packages that
# scripts/setup installs with `npm ci` into node_modules/ (pinned in package-lock.json).
# Nothing here downloads headers.
#
# Imported targets:
#   NodeApi::headers   the plain Node-API C interface (node-api-headers)
#   NodeApi::addon_api the node-addon-api C++ wrapper, header-only, over NodeApi::headers
#
# The `napi_*` functions have no library to link: the Node.js process that loads an addon
# supplies them.

set(_node_modules "${PROJECT_SOURCE_DIR}/node_modules")

find_path(NodeApi_INCLUDE_DIR node_api.h
  PATHS "${_node_modules}/node-api-headers/include"
  NO_DEFAULT_PATH)
find_path(NodeApi_ADDON_API_INCLUDE_DIR napi.h
  PATHS "${_node_modules}/node-addon-api"
  NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(NodeApi
  REQUIRED_VARS NodeApi_INCLUDE_DIR NodeApi_ADDON_API_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "run scripts/setup (npm ci) to install node-api-headers and node-addon-api")

if(NodeApi_FOUND AND NOT TARGET NodeApi::headers)
  add_library(NodeApi::headers INTERFACE IMPORTED)
  target_include_directories(NodeApi::headers SYSTEM INTERFACE "${NodeApi_INCLUDE_DIR}")
  add_library(NodeApi::addon_api INTERFACE IMPORTED)
  target_include_directories(NodeApi::addon_api SYSTEM INTERFACE "${NodeApi_ADDON_API_INCLUDE_DIR}")
  target_link_libraries(NodeApi::addon_api INTERFACE NodeApi::headers)
endif()

mark_as_advanced(NodeApi_INCLUDE_DIR NodeApi_ADDON_API_INCLUDE_DIR)
unset(_node_modules)
