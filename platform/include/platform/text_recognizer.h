// The platform's text recognizer: finds the text lines of one image file.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vondrel::platform {

// A line's bounding box as fractions of the image size (0 to 1), origin at the bottom-left corner.
struct RecognizedBox {
  double minX = 0;
  double minY = 0;
  double width = 0;
  double height = 0;
};

// The recognizer's best reading of a line.
struct TextCandidate {
  std::string text;         // UTF-8, without trailing line feeds
  float confidence = 0;     // 0 to 1
};

// One recognized line: the whole line's box, and its best candidate when the recognizer has one.
struct RecognizedLine {
  RecognizedBox box;
  std::optional<TextCandidate> best;
};

struct RecognitionRequest {
  // BCP 47 tags in order of priority ("de-DE", "en-US").
  std::vector<std::string> languages;
  // The engine's own language codes in order of priority (Tesseract: "fra", "chi_sim"); when not
  // empty, they are read instead of `languages`.
  std::vector<std::string> engineLanguages;
  // Words checked against the languages' dictionaries.
  bool languageCorrection = true;
};

enum class TextRecognizerError {
  imageInvalid,         // the file cannot be read as an image, or the image gives no bitmap
  recognitionFailed,    // the recognizer reported an error
  languageUnavailable,  // a requested language has no model installed
};

// A failure, with what a person needs to see why.
struct RecognitionFailure {
  RecognitionFailure(TextRecognizerError error, std::string reason = {}, std::vector<std::string> installed = {})
      : error(error), reason(std::move(reason)), installed(std::move(installed)) {}

  TextRecognizerError error;
  // What was wrong, in English words ("not a regular file", "larger than 100 megapixels",
  // "not an image"); empty when there is nothing to add.
  std::string reason;
  // languageUnavailable: the engine's codes of the languages that are installed, sorted.
  std::vector<std::string> installed;

  friend bool operator==(const RecognitionFailure& failure, TextRecognizerError error) {
    return failure.error == error;
  }
};

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;

  // Reads the image at `image` (format detected from the content, path used as a plain file path)
  // and recognizes its lines, in the recognizer's own order. An image without text gives an empty
  // list. The recognizer's own messages never reach the caller or standard error. One call at a
  // time per recognizer.
  virtual std::expected<std::vector<RecognizedLine>, RecognitionFailure> recognize(
      const std::filesystem::path& image, const RecognitionRequest& request) = 0;

  // Makes the engine ready for `request`'s languages and settings without an image, so that the
  // next recognition with them starts at once. Recognizers without a start-up cost do nothing.
  virtual std::expected<void, RecognitionFailure> prepare(const RecognitionRequest& request) {
    (void)request;
    return {};
  }

  // The name of the engine that does the work, as the result reports it ("Tesseract").
  virtual std::string_view engine() const = 0;

  // The platform's recognizer. Linux: Tesseract 5 with its LSTM models; the engine stays
  // initialised from one call to the next.
  static std::unique_ptr<TextRecognizer> platformDefault();
};

}  // namespace vondrel::platform
