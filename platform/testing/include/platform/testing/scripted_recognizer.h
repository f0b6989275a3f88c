// A text recognizer that answers a scripted list of lines, or a scripted error, and records what
// it was asked.
#pragma once

#include <utility>

#include "platform/text_recognizer.h"

namespace vondrel::platform::testing {

class ScriptedRecognizer final : public TextRecognizer {
 public:
  explicit ScriptedRecognizer(std::vector<RecognizedLine> lines) : answer_(std::move(lines)) {}
  explicit ScriptedRecognizer(RecognitionFailure failure) : answer_(std::unexpected(std::move(failure))) {}

  std::expected<std::vector<RecognizedLine>, RecognitionFailure> recognize(
      const std::filesystem::path& image, const RecognitionRequest& request) override {
    ++calls_;
    image_ = image;
    request_ = request;
    return answer_;
  }
  std::string_view engine() const override { return "Scripted"; }

  int calls() const { return calls_; }
  const std::filesystem::path& image() const { return image_; }
  const RecognitionRequest& request() const { return request_; }

 private:
  std::expected<std::vector<RecognizedLine>, RecognitionFailure> answer_;
  int calls_ = 0;
  std::filesystem::path image_;
  RecognitionRequest request_;
};

}  // namespace vondrel::platform::testing
