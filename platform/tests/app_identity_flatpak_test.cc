/*
 * Checks how an app's identity is put together on Linux: the application ID comes from a Flatpak
 * record, the team and domain from the build's signing values. Record texts are written into a
 * temporary folder and their path is handed over as sandboxRecord, so a test chooses by that path
 * whether the app counts as sandboxed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/app_identity.h"
#include "testing/temp_dir.h"

namespace vondrel::platform {
namespace {

// The stream is a temporary, so it is flushed and closed before the path is returned. Opening
// truncates, so a second call in the same folder replaces the first record.
std::filesystem::path write(const vondrel::testing::TempDir& dir, const char* text) {
  const auto path = dir / "flatpak-info";
  std::ofstream(path) << text;
  return path;
}

TEST(FlatpakApplicationId, ReadsTheNameOfTheApplicationGroup) {
  vondrel::testing::TempDir dir;
  const struct {
    const char* record;
    std::optional<std::string> id;
  } cases[] = {
      {"[Application]\nname=com.vondrel.notes\nruntime=org.freedesktop.Platform/x86_64/23.08\n\n[Instance]\nname=other\n",
       "com.vondrel.notes"},
      {"[Runtime]\nname=org.freedesktop.Platform\n", std::nullopt},
      {"[Application]\nname=\n", std::nullopt},
      {"[Instance]\nname=com.vondrel.notes\n", std::nullopt},
      {"name=com.vondrel.notes\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flatpakApplicationId(write(dir, c.record)), c.id) << c.record;
  // A missing file and a folder in its place both give no ID, just like a record without a usable
  // name.
  EXPECT_EQ(flatpakApplicationId(dir / "absent"), std::nullopt);
  EXPECT_EQ(flatpakApplicationId(dir.path()), std::nullopt);
}

TEST(LinuxAppIdentity, SandboxedApplicationCarriesTheBuildsEntitlements) {
  vondrel::testing::TempDir dir;
  // The fallback identifier differs from the name in the record, so the result shows that the
  // record wins.
  const AppSigning signing{.associatedDomain = "login.vondrel.example",
                           .teamIdentifier = "Z9KD4HT1WM",
                           .unsandboxedBundleIdentifier = "com.vondrel.unsandboxed",
                           .sandboxRecord = write(dir, "[Application]\nname=com.vondrel.notes\n")};
  const AppIdentity identity = linuxAppIdentity(signing);
  EXPECT_EQ(identity.bundleIdentifier, "com.vondrel.notes");
  EXPECT_EQ(identity.associatedDomains, std::vector<std::string>{"webcredentials:login.vondrel.example"});
  EXPECT_EQ(identity.teamIdentifier, "Z9KD4HT1WM");
  EXPECT_EQ(identity.applicationIdentifier, "Z9KD4HT1WM.com.vondrel.notes");
}

TEST(LinuxAppIdentity, OutsideASandboxOnlyTheConfiguredIdentityCounts) {
  vondrel::testing::TempDir dir;
  // An empty domain must give no list at all, not an entry with a bare webcredentials: prefix, and
  // a team without a bundle identifier forms no application identifier.
  AppSigning signing{.associatedDomain = "", .teamIdentifier = "Z9KD4HT1WM", .unsandboxedBundleIdentifier = "",
                     .sandboxRecord = dir / "absent"};
  AppIdentity identity = linuxAppIdentity(signing);
  EXPECT_EQ(identity.bundleIdentifier, "");
  EXPECT_EQ(identity.applicationIdentifier, std::nullopt);
  EXPECT_EQ(identity.associatedDomains, std::nullopt);

  signing.unsandboxedBundleIdentifier = "com.vondrel.notes";
  identity = linuxAppIdentity(signing);
  EXPECT_EQ(identity.bundleIdentifier, "com.vondrel.notes");
  EXPECT_EQ(identity.applicationIdentifier, "Z9KD4HT1WM.com.vondrel.notes");
}

}  // namespace
}  // namespace vondrel::platform
