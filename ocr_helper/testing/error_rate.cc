/*
 * Measures how far recognized text strays from its ground truth and collects the images to measure
 * it on. Both texts are first decoded into code points, so an umlaut counts as one character and
 * not as two bytes. The error rate divides the edit distance by the truth's length and can
 * therefore exceed 1. Fixtures are paired with their truth by file stem.
 */
#include "ocr_helper/testing/error_rate.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>

namespace vondrel::testing {
namespace {

std::vector<UChar32> codePoints(std::string_view text) {
  std::vector<UChar32> points;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c;
    // Ill-formed bytes give a negative value and still move the offset on, so the loop ends on
    // broken input too.
    U8_NEXT(bytes, offset, length, c);
    points.push_back(c);
  }
  return points;
}

}  // namespace

std::size_t characterEdits(std::string_view truth, std::string_view read) {
  const auto a = codePoints(truth);
  const auto b = codePoints(read);
  // Two rows suffice, since a cell depends only on its own row and the one above.
  std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(previous, current);
  }
  // The swap leaves the last finished row in `previous`; for an empty truth that is still row
  // zero, b.size() insertions.
  return previous[b.size()];
}

double characterErrorRate(std::string_view truth, std::string_view read) {
  const auto length = codePoints(truth).size();
  if (length == 0) return read.empty() ? 0 : 1;
  return static_cast<double>(characterEdits(truth, read)) / static_cast<double>(length);
}

std::vector<OcrFixture> ocrFixtures(const std::filesystem::path& folder) {
  std::set<std::string> tuning;
  std::ifstream names(folder / "tuning.txt");
  for (std::string name; std::getline(names, name);) tuning.insert(name);
  std::vector<OcrFixture> fixtures;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto& path = entry.path();
    const auto extension = path.extension();
    if (extension != ".png" && extension != ".jpg" && extension != ".webp") continue;
    auto truthPath = path;
    truthPath.replace_extension(".txt");
    std::ifstream in(truthPath, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    std::string truth = text.str();
    while (!truth.empty() && truth.back() == '\n') truth.pop_back();
    const std::string name = path.stem().string();
    fixtures.push_back(OcrFixture{name, path, std::move(truth), tuning.contains(name)});
  }
  // Directory iteration has no specified order.
  std::sort(fixtures.begin(), fixtures.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return fixtures;
}

}  // namespace vondrel::testing
