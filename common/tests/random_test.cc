/*
 * Checks the form of generated UUIDs and that 64 in a row differ; the `4` and `[89AB]` in the
 * pattern pin the version and variant digits.
 */
#include "common/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vondrel {
namespace {

TEST(Random, UuidV4IsCanonicalUpperCaseVersion4AndFresh) {
  const std::regex canonical("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto uuid = random::uuidV4();
    ASSERT_TRUE(uuid);
    EXPECT_TRUE(std::regex_match(*uuid, canonical)) << *uuid;
    seen.insert(*uuid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vondrel
