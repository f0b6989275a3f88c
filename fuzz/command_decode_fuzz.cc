// Command JSON from anywhere: decoding never crashes, and whatever decodes survives a round trip
// through the writer, alone and inside a command array.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "widget_store/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto command = vondrel::decodeCommand(json);
  if (!command) return 0;
  const std::string written = vondrel::encodeCommand(*command);
  auto again = vondrel::decodeCommand(written);
  if (!again || !(*again == *command)) std::abort();
  const vondrel::VondrelWidgetCommand pair[] = {*command, *command};
  if (vondrel::encodeCommands(pair) != "[" + written + "," + written + "]") std::abort();
  return 0;
}
