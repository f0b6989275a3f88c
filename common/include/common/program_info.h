// What every program says about itself, and where its companions are: the programs share one
// folder, and their data lies at a fixed place relative to it, in an install and in the build tree.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vondrel::program_info {

// The project's one version ("0.1.0").
std::string_view version();

// Answers a command line that is exactly the program name and "--help" (writes `usage` to
// `output`) or "--version" (writes "NAME VERSION\n"), and gives the exit status: 0, or 1 when the
// text could not be written. Any other command line gives nothing and is the program's own.
std::optional<int> introduce(std::span<const std::string> arguments, std::string_view name,
                             std::string_view usage, int output = 1);

// The folder of the running executable, or an empty path when /proc/self/exe cannot be read.
std::filesystem::path executableDirectory();

// The data folder (share/vondrel-notes of the same prefix or build tree), found from the folder
// of the running executable; an empty path when that is unknown.
std::filesystem::path dataDirectory();

}  // namespace vondrel::program_info
