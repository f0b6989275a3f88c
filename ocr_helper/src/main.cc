/*
 * Starts the OCR helper: it answers introductory options itself and otherwise hands the arguments,
 * the standard streams and the platform's recognizer to run, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "common/process_io.h"
#include "common/program_info.h"
#include "ocr_helper/ocr.h"

namespace vondrel {

int VondrelNativeOcr::main(int argc, char** argv) {
  // Comes before any output: by default SIGPIPE would kill the process when the reader has gone,
  // whereas a failed write can be reported.
  process_io::ignoreBrokenPipes();
  const std::vector<std::string> arguments(argv, argv + argc);
  if (auto introduced = program_info::introduce(arguments, "vondrel-native-ocr",
                                                "usage: vondrel-native-ocr IMAGE | --serve\n"
                                                "  IMAGE     recognizes the text of one image file; the result JSON on standard output\n"
                                                "  --serve   answers one request line {\"path\":IMAGE} after another with one result line\n"
                                                "            each, until standard input ends\n"))
    return *introduced;
  // Created only once an ordinary run is certain.
  auto recognizer = platform::TextRecognizer::platformDefault();
  return run(arguments, Streams{}, *recognizer);
}

}  // namespace vondrel

int main(int argc, char** argv) { return vondrel::VondrelNativeOcr::main(argc, argv); }
