/*
 * Answers the two informational flags and locates installed data relative to the running
 * executable rather than the working directory.
 */
#include "common/program_info.h"

#include "common/process_io.h"

namespace vondrel::program_info {

std::string_view version() { return VONDREL_VERSION; }

std::optional<int> introduce(std::span<const std::string> arguments, std::string_view name,
                             std::string_view usage, int output) {
  // The program name counts as one argument, so a flag combined with anything else yields nullopt
  // and the caller carries on.
  if (arguments.size() != 2) return std::nullopt;
  std::string text;
  if (arguments[1] == "--help") {
    text = usage;
  } else if (arguments[1] == "--version") {
    text = std::string(name) + " " + std::string(version()) + "\n";
  } else {
    return std::nullopt;
  }
  return process_io::writeAll(output, text) ? 0 : 1;
}

std::filesystem::path executableDirectory() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path{} : self.parent_path();
}

std::filesystem::path dataDirectory() {
  const auto programs = executableDirectory();
  // An empty directory signals failure and is passed on; joining it would yield the bare constant
  // as a path.
  return programs.empty() ? programs : (programs / VONDREL_DATA_FROM_PROGRAMS).lexically_normal();
}

}  // namespace vondrel::program_info
