/*
 * Checks where the XDG locator puts a group's folder and when it gives none. The tests set the
 * environment first and then ask the locator, so the lookup must follow the variables as they
 * stand at the call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/container_locator.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"

namespace vondrel::platform {
namespace {

const ContainerLocator& locator() { return ContainerLocator::platformDefault(); }

TEST(XdgContainerLocator, CreatesTheGroupFolderWithOwnerOnlyAccess) {
  vondrel::testing::TempDir dir;
  vondrel::testing::ScopedEnvironment env;
  env.set("XDG_DATA_HOME", (dir / "data").string());
  const auto folder = locator().containerFor("group.com.vondrel.notes");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir / "data" / "group.com.vondrel.notes");
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  // The mask drops the file type bits of st_mode; 0700 then leaves group and others without
  // access.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(XdgContainerLocator, RelativeDataHomeFallsBackToHome) {
  vondrel::testing::TempDir dir;
  vondrel::testing::ScopedEnvironment env;
  // A relative XDG_DATA_HOME is ignored rather than resolved against the working folder.
  env.set("XDG_DATA_HOME", "relative/data");
  env.set("HOME", dir.path().string());
  EXPECT_EQ(locator().containerFor("group.com.vondrel.notes"), dir / ".local/share/group.com.vondrel.notes");
}

TEST(XdgContainerLocator, NoContainerWithoutAbsoluteFolderOrForAPathLikeGroup) {
  vondrel::testing::TempDir dir;
  vondrel::testing::ScopedEnvironment env;
  env.unset("XDG_DATA_HOME");
  env.set("HOME", "not-absolute");
  EXPECT_FALSE(locator().containerFor("group.com.vondrel.notes"));
  // With a valid absolute base, the group name alone is left as the reason to refuse.
  env.set("XDG_DATA_HOME", dir.path().string());
  for (const auto group : {"", ".", "..", "../escape", "a/b"}) EXPECT_FALSE(locator().containerFor(group)) << group;
}

}  // namespace
}  // namespace vondrel::platform
