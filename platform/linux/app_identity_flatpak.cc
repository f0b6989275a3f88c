/*
 * Builds the app's identity from its signing data, preferring the name in the Flatpak sandbox
 * record to the configured unsandboxed identifier.
 */
#include <glib.h>

#include "platform/app_identity.h"

namespace vondrel::platform {

std::optional<std::string> flatpakApplicationId(const std::filesystem::path& sandboxRecord) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::string> id;
  // A missing or malformed record is no error: the cause is dropped and `id` stays empty, so the
  // caller takes its fallback.
  if (g_key_file_load_from_file(file, sandboxRecord.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* name = g_key_file_get_string(file, "Application", "name", nullptr)) {
      // An empty name counts as none.
      if (*name != '\0') id = name;
      g_free(name);
    }
  }
  g_key_file_free(file);
  return id;
}

AppIdentity linuxAppIdentity(const AppSigning& signing) {
  AppIdentity identity;
  if (auto id = flatpakApplicationId(signing.sandboxRecord)) {
    identity.bundleIdentifier = std::move(*id);
  } else {
    identity.bundleIdentifier = signing.unsandboxedBundleIdentifier;
  }
  if (!signing.associatedDomain.empty()) {
    identity.associatedDomains = std::vector<std::string>{"webcredentials:" + signing.associatedDomain};
  }
  identity.teamIdentifier = signing.teamIdentifier;
  // Skipped without a bundle identifier, which would leave a bare trailing dot; team "T1" and
  // bundle "a.b" give "T1.a.b".
  if (!identity.bundleIdentifier.empty()) {
    identity.applicationIdentifier = signing.teamIdentifier + "." + identity.bundleIdentifier;
  }
  return identity;
}

}  // namespace vondrel::platform
