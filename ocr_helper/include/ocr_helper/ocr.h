// vondrel-native-ocr: recognizes the text lines of one image file and prints them as JSON.
//
//   vondrel-native-ocr IMAGE
//
// Success: one compact OcrResult object on standard output in one write, no line feed after it,
// exit status 0. Failure: one code and a line feed on standard error, nothing on standard output,
// exit status 2. Standard input is not read.
//
//   vondrel-native-ocr --serve
//
// Keeps one engine for many images: reads one request per line on standard input
// ({"path":"IMAGE"}, optionally with "languages": an ordered array of Tesseract language codes,
// German and English without it) and answers each with one line on standard output, in one
// write: the OcrResult object, or {"error":CODE,"reason":TEXT} for that request alone (with
// "installed", the installed languages, beside NATIVE_OCR_LANGUAGE_UNAVAILABLE). A request
// {"warmUp":true} (with "languages" or without) starts the engine without an image and is
// answered {"ready":true}. Ends with exit
// status 0 when its input ends; only an output that cannot be written ends it early (its code on
// standard error, exit status 2).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/program.h"
#include "platform/text_recognizer.h"

namespace vondrel {

// One recognized line. Geometry in fractions of the image size, origin at the top-left corner.
struct TextBox {
  std::int64_t id = 0;  // position in reading order, from 1
  std::string text;
  float confidence = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct OcrResult {
  std::string engine;
  std::string text;  // the boxes' texts joined with line feeds
  std::vector<TextBox> boxes;
  double averageConfidence = 0;
};

struct VondrelNativeOcr {
  static constexpr int success = program::success;
  // Every failure of the helper, a wrong command line too, ends with 2.
  static constexpr int failure = 2;

  static constexpr std::string_view inputInvalid = "NATIVE_OCR_INPUT_INVALID";
  static constexpr std::string_view imageInvalid = "NATIVE_OCR_IMAGE_INVALID";
  static constexpr std::string_view recognitionFailed = "NATIVE_OCR_FAILED";
  static constexpr std::string_view outputFailed = "NATIVE_OCR_OUTPUT_FAILED";
  // --serve only: a requested language has no installed model.
  static constexpr std::string_view languageUnavailable = "NATIVE_OCR_LANGUAGE_UNAVAILABLE";

  // A line that carries text: the recognizer's box (origin bottom-left) and its best candidate.
  struct Line {
    platform::RecognizedBox box;
    platform::TextCandidate candidate;
  };

  // Standard input is read by --serve only.
  using Streams = program::Streams;

  // The request every run makes: German first, then English, with language correction.
  static platform::RecognitionRequest request();

  // True when `text` holds at least one letter, mark or number (Unicode general categories L, M, N).
  static bool carriesText(std::string_view text);

  // The lines that have a candidate carrying text, in the recognizer's order, texts unchanged.
  static std::vector<Line> keepLines(const std::vector<platform::RecognizedLine>& lines);

  // Reading order: lines sorted by top; a row starts wherever a top lies more than 0.012 of the
  // image height below the top of the row's first line; each row runs by left edge, then text,
  // then confidence, then the rest of the box, so the order never depends on the input's.
  static void sortIntoReadingOrder(std::vector<Line>& lines);

  // The result for lines already in reading order.
  static OcrResult buildResult(std::string_view engine, const std::vector<Line>& lines);

  // The compact JSON text of `result`, or none when a number in it is not finite.
  static std::optional<std::string> encode(const OcrResult& result);

  // Requests longer than this are answered with inputInvalid without being read further.
  static constexpr std::size_t maxRequestBytes = 64 * 1024;

  // One serve request.
  struct ServeRequest {
    bool warmUp = false;  // start the engine only; no path
    std::string path;
    std::vector<std::string> languages;  // Tesseract codes in order; empty: German and English
  };

  // Languages a request may name at most.
  static constexpr std::size_t maxLanguages = 16;

  // The request on one line, or why it is none: the line must be an object with "warmUp": true or
  // a string member "path" free of NUL characters and, when present and not null, "languages": a non-empty array
  // of at most maxLanguages model codes (letters, digits and underscores); repeats are dropped.
  static std::expected<ServeRequest, std::string> parseRequest(std::string_view line);

  // The answer line to one serve request, without its line feed.
  static std::string answer(std::string_view line, platform::TextRecognizer& recognizer);

  // Runs one request: `arguments` are the program name and its arguments. Gives the exit status.
  static int run(std::span<const std::string> arguments, const Streams& streams,
                 platform::TextRecognizer& recognizer);

  // The program's entry, with the platform's recognizer (defined with the program, so the
  // library links without the recognizer backend).
  static int main(int argc, char** argv);
};

}  // namespace vondrel
