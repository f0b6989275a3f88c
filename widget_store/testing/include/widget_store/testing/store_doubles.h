// The widget store over test doubles, for test fixtures to inherit: a temporary folder, scoped
// changes to the environment, a container in that folder, an in-memory key store and a reloader
// that records the kinds it is asked for.
#pragma once

#include "platform/testing/fixed_container_locator.h"
#include "platform/testing/in_memory_key_store.h"
#include "platform/testing/recording_reloader.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"
#include "widget_store/widget_store.h"

namespace vondrel::testing {

struct StoreDoubles {
  TempDir dir_;
  ScopedEnvironment env_;
  platform::testing::FixedContainerLocator container_{dir_ / "container"};
  platform::testing::InMemoryKeyStore keys_;
  platform::testing::RecordingReloader reloader_;
  VondrelWidgetStore::Platform platform_{container_, keys_, reloader_};
};

}  // namespace vondrel::testing
