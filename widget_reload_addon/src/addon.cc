// Registration of the reload addon with Node-API: the exports object gets one function, `reload`.
#include <node_api.h>

#include "widget_reload_addon/widget_reload.h"

namespace {

// Runs on the calling JavaScript thread; ignores its arguments and gives undefined.
napi_value reloadCallback(napi_env env, napi_callback_info) {
  vondrel_notes_reload_widget();
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }

// The statuses are not examined: a failed registration leaves the exports without `reload`,
// and there is no one to report it to.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_value reload = nullptr;
  napi_create_function(env, "reload", NAPI_AUTO_LENGTH, reloadCallback, nullptr, &reload);
  napi_set_named_property(env, exports, "reload", reload);
  return exports;
}

}  // extern "C"
