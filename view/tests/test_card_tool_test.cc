/*
 * Runs the test card program as a separate process and checks its exit status, its output and the
 * files it leaves in a temporary folder. Success must be silent, while failures report on standard
 * error.
 */
#include <gtest/gtest.h>

#include "common/files.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"
#include "view/render.h"

namespace vondrel::view {
namespace {

TEST(TestCardTool, WritesTheCardAtBothScalesPlainAndRedacted) {
  vondrel::testing::TempDir dir;
  auto result = vondrel::testing::runProcess({VONDREL_VIEW_TEST_CARD_PATH, dir.path().string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // The card is 360 points wide, so scale 2 gives 720 pixels; redaction must not change the size.
  for (auto [name, width] : {std::pair{"card@1x.png", 360}, std::pair{"card@1x-redacted.png", 360},
                             std::pair{"card@2x.png", 720}, std::pair{"card@2x-redacted.png", 720}}) {
    auto bytes = files::readFile(dir / name);
    ASSERT_TRUE(bytes) << name;
    auto image = decodePng(*bytes);
    ASSERT_TRUE(image) << name;
    EXPECT_EQ(image->width, width) << name;
  }
}

TEST(TestCardTool, UsageAndUnwritableFolder) {
  auto usage = vondrel::testing::runProcess({VONDREL_VIEW_TEST_CARD_PATH});
  EXPECT_EQ(usage.exitStatus, 64);
  EXPECT_EQ(usage.err, "usage: view-test-card <folder>\n");
  vondrel::testing::TempDir dir;
  // The subfolder is never created, so writing the first file fails. Only the start of the message
  // is compared, as the rest comes from the file error.
  auto missing = vondrel::testing::runProcess({VONDREL_VIEW_TEST_CARD_PATH, (dir / "absent").string()});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err.rfind("view-test-card: ", 0), 0u) << missing.err;
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace vondrel::view
