#include "common/program.h"

#include <string>

#include "common/process_io.h"

namespace vondrel::program {

int reportFailure(int errorFd, int status, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  (void)process_io::writeAll(errorFd, text);
  return status;
}

}  // namespace vondrel::program
