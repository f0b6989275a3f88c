// The store folder and its queue folder, opened and checked once so that everything done in
// them goes through one descriptor.
#pragma once

#include <filesystem>

#include "common/descriptor.h"
#include "widget_store/widget_store.h"

namespace vondrel::store_folder {

struct OpenFolder {
  std::filesystem::path path;
  files::Descriptor descriptor;
};

// The store folder of the current mode (created in test mode), open.
VondrelWidgetStore::Result<OpenFolder> openStore(const VondrelWidgetStore::Platform& platform);

// The queue folder inside the store folder, created with mode 700 when missing, open. A symbolic
// link in its place is refused, never followed.
VondrelWidgetStore::Result<OpenFolder> openQueue(const VondrelWidgetStore::Platform& platform);

}  // namespace vondrel::store_folder
