// Snapshot JSON from anywhere: decoding never crashes, and whatever decodes survives a round
// trip through the writer unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "widget_store/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto snapshot = vondrel::decodeSnapshot(json);
  if (!snapshot) return 0;
  const std::string written = vondrel::encodeSnapshot(*snapshot);
  auto again = vondrel::decodeSnapshot(written);
  if (!again || !(*again == *snapshot) || vondrel::encodeSnapshot(*again) != written) std::abort();
  return 0;
}
