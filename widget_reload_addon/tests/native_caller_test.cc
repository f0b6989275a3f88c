/*
 * Loads the built addon as a plain native program would, without Node.js, and calls its exports by
 * name. A datagram receiver stands in for the widget host, so what the reloads send can be
 * compared with the expected kinds and their order.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/testing/datagram_receiver.h"
#include "platform/widget_reloader.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"
#include "widget_reload_addon/widget_reload.h"

namespace vondrel {
namespace {

using namespace std::chrono_literals;

template <typename Function>
Function* symbol(void* library, const char* name) {
  return reinterpret_cast<Function*>(::dlsym(library, name));
}

TEST(WidgetReloadAddon, NativeCallersReloadEveryKindInOrderThroughTheExports) {
  testing::TempDir dir;
  testing::ScopedEnvironment env;
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  platform::testing::DatagramReceiver host;

  // Lazy binding: the addon's napi_* references stay unresolved outside Node.js, and these
  // exports never reach them.
  void* library = ::dlopen(VONDREL_VONDRELNOTESWIDGETRELOAD_PATH, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto apiVersion = symbol<std::int32_t()>(library, "node_api_module_get_api_version_v1");
  const auto reloadC = symbol<decltype(vondrel_notes_reload_widget)>(library, "vondrel_notes_reload_widget");
  // The C++ export is found by its mangled name: 24 is the length of vondrelNotesReloadWidget and
  // v means no parameters, so renaming it or adding a parameter breaks this lookup.
  const auto reloadCxx = symbol<decltype(vondrelNotesReloadWidget)>(library, "_Z24vondrelNotesReloadWidgetv");
  ASSERT_TRUE(apiVersion && reloadC && reloadCxx);

  EXPECT_EQ(apiVersion(), 8);
  reloadC();
  reloadCxx();
  const std::vector<std::string> kinds = {"VondrelNotesTasksWidget", "VondrelNotesNotesWidget",
                                          "VondrelNotesCombinedWidget"};
  std::vector<std::string> twice = kinds;
  twice.insert(twice.end(), kinds.begin(), kinds.end());
  // Two calls times three kinds make six messages; the drain then shows that no seventh came.
  EXPECT_EQ(host.receive(6, 2s), twice);
  EXPECT_TRUE(host.drain().empty());
  ::dlclose(library);
}

}  // namespace
}  // namespace vondrel
