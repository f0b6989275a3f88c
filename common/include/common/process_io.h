// Standard input and output of the command-line programs.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vondrel::process_io {

// Reads `fd` to end of file. The error is the errno value; input longer than `maxBytes` fails
// with EFBIG as soon as its first byte over the limit arrives, so endless input costs no more.
std::expected<std::string, int> readAll(int fd, std::size_t maxBytes = static_cast<std::size_t>(-1));

// Writes all of `bytes` to `fd`, continuing after partial writes and interruptions.
// The error is the errno value (EPIPE for a closed pipe when SIGPIPE is ignored).
std::expected<void, int> writeAll(int fd, std::string_view bytes);

// Ignores SIGPIPE so that writing to a closed pipe fails with EPIPE instead of ending the process.
void ignoreBrokenPipes();

}  // namespace vondrel::process_io
