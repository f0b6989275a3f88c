// Standard input and output of the command-line programs.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vondrel::process_io {

// Reads `fd` to end of file. The error is the errno value, EFBIG as soon as more than `maxBytes`
// bytes have come (the rest is left unread, so endless input ends the read too).
std::expected<std::string, int> readAll(int fd, std::size_t maxBytes = static_cast<std::size_t>(-1));

// Writes all of `bytes` to `fd`, continuing after partial writes and interruptions.
// The error is the errno value (EPIPE for a closed pipe when SIGPIPE is ignored).
std::expected<void, int> writeAll(int fd, std::string_view bytes);

// Ignores SIGPIPE so that writing to a closed pipe fails with EPIPE instead of ending the process.
void ignoreBrokenPipes();

}  // namespace vondrel::process_io
