/*
 * Checks that secret bytes live in memory left out of core dumps, and that shrinking or moving a
 * holder leaves no old content visible in it. The kernel's own mapping list serves as evidence for
 * the first.
 */
#include "common/secret_bytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace vondrel {
namespace {

// The VmFlags line of /proc/self/smaps for the mapping that holds `address`.
std::string vmFlagsOf(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0;
    unsigned long to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && line.find("-") < line.find(' ')) {
      // Header lines give a `from-to` range whose end is exclusive; the flags line that follows
      // belongs to the latest header.
      inside = target >= from && target < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}

TEST(SecretBytes, KeepsItsBytesOutOfCoreDumpsAndWipesWhatItGivesUp) {
  const std::string text = "246810";
  SecretBytes secret = SecretBytes::copyOf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_EQ(secret.size(), text.size());
  EXPECT_EQ(secret.view(), text);
  EXPECT_STREQ(secret.c_str(), text.c_str());
  // `dd` is the kernel's mark for a mapping excluded from dumps.
  EXPECT_NE(vmFlagsOf(secret.data()).find(" dd"), std::string::npos) << vmFlagsOf(secret.data());

  // Shrinking wipes the bytes given up; moving leaves the source empty.
  secret.resize(2);
  EXPECT_EQ(secret.view(), "24");
  // Index 2 lies past the new size but within the original six bytes; it held `6` before.
  EXPECT_EQ(secret.data()[2], 0);
  SecretBytes moved = std::move(secret);
  EXPECT_EQ(moved.view(), "24");
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(secret.c_str(), "");
}

}  // namespace
}  // namespace vondrel
