#include "common/program.h"

#include <string>

#include "common/diagnostic_text.h"
#include "common/process_io.h"

namespace vondrel::program {

int reportFailure(int errorFd, int status, std::string_view line) {
  // Whatever the line quotes from the input, it stays one line without terminal escapes.
  std::string text = diagnostic::oneLine(line);
  text.push_back('\n');
  (void)process_io::writeAll(errorFd, text);
  return status;
}

}  // namespace vondrel::program
