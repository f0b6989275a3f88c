// Identifiers of to-dos as the store compares and measures them: in user-perceived characters
// and under Unicode canonical equivalence, so that the two encodings of "é" name the same to-do.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vondrel::task_identifier {

// The number of extended grapheme clusters in the UTF-8 text `id`, counting stops after
// `limit + 1`, so the result is at most that.
std::size_t graphemeCount(std::string_view id, std::size_t limit);

// Tells which identifiers equal one wanted identifier under canonical equivalence (equal NFC
// forms). Text that is not valid UTF-8 equals only itself, byte for byte.
class Matcher {
 public:
  explicit Matcher(std::string_view wanted);
  bool matches(std::string_view id) const;

 private:
  std::string wanted_;
  std::u16string wantedNFC_;
  bool comparable_ = false;  // `wanted_` is valid UTF-8 and `wantedNFC_` holds its NFC form
};

}  // namespace vondrel::task_identifier
