// Character error rate of recognized text against its ground truth, and the fixture set.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vondrel::testing {

// Edit distance in code points (insertions, deletions, substitutions) between the two texts.
std::size_t characterEdits(std::string_view truth, std::string_view read);

// Edit distance in code points (insertions, deletions, substitutions) divided by the ground
// truth's length in code points; for an empty ground truth, 0 when `read` is empty too, else 1.
double characterErrorRate(std::string_view truth, std::string_view read);

struct OcrFixture {
  std::string name;              // "note_1x"
  std::filesystem::path image;   // the image file
  std::string truth;             // the ground-truth lines joined with line feeds
  bool tuning = false;           // in the half that settings are chosen on (named in tuning.txt)
};

// Every image of `folder` that has a NAME.txt beside it, sorted by name.
std::vector<OcrFixture> ocrFixtures(const std::filesystem::path& folder);

}  // namespace vondrel::testing
