#include "ocr_helper/ocr.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <tuple>

#include "common/json_writer.h"
#include "common/process_io.h"

namespace vondrel {
namespace {

using Ocr = VondrelNativeOcr;

// Tops closer than this fraction of the image height count as one row.
constexpr double kRowTolerance = 0.012;

double topOf(const Ocr::Line& line) { return 1 - (line.box.minY + line.box.height); }

auto rowKey(const Ocr::Line& line) {
  return std::tie(line.box.minX, line.candidate.text, line.candidate.confidence, line.box.minY,
                  line.box.width, line.box.height);
}

int fail(const Ocr::Streams& streams, std::string_view code) {
  std::string line(code);
  line += '\n';
  (void)process_io::writeAll(streams.error, line);
  return Ocr::failure;
}

}  // namespace

platform::RecognitionRequest Ocr::request() {
  return platform::RecognitionRequest{.languages = {"de-DE", "en-US"}, .languageCorrection = true};
}

bool Ocr::carriesText(std::string_view text) {
  constexpr std::uint32_t wanted = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c >= 0 && (U_GET_GC_MASK(c) & wanted) != 0) return true;
  }
  return false;
}

std::vector<Ocr::Line> Ocr::keepLines(const std::vector<platform::RecognizedLine>& lines) {
  std::vector<Line> kept;
  for (const auto& line : lines) {
    if (line.best && carriesText(line.best->text)) kept.push_back(Line{line.box, *line.best});
  }
  return kept;
}

void Ocr::sortIntoReadingOrder(std::vector<Line>& lines) {
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return std::tuple(topOf(a), rowKey(a)) < std::tuple(topOf(b), rowKey(b));
  });
  auto rowBegin = lines.begin();
  while (rowBegin != lines.end()) {
    const double rowTop = topOf(*rowBegin);
    auto rowEnd = std::find_if(rowBegin, lines.end(),
                               [rowTop](const Line& line) { return topOf(line) - rowTop > kRowTolerance; });
    std::sort(rowBegin, rowEnd, [](const Line& a, const Line& b) { return rowKey(a) < rowKey(b); });
    rowBegin = rowEnd;
  }
}

OcrResult Ocr::buildResult(std::string_view engine, const std::vector<Line>& lines) {
  OcrResult result;
  result.engine = engine;
  double sum = 0;
  for (const auto& line : lines) {
    TextBox box;
    box.id = static_cast<std::int64_t>(result.boxes.size()) + 1;
    box.text = line.candidate.text;
    box.confidence = line.candidate.confidence;
    box.x = line.box.minX;
    box.y = 1 - (line.box.minY + line.box.height);
    box.width = line.box.width;
    box.height = line.box.height;
    if (!result.boxes.empty()) result.text += '\n';
    result.text += box.text;
    sum += static_cast<double>(box.confidence);
    result.boxes.push_back(std::move(box));
  }
  result.averageConfidence = result.boxes.empty() ? 0 : sum / static_cast<double>(result.boxes.size());
  return result;
}

std::optional<std::string> Ocr::encode(const OcrResult& result) {
  json::Writer w;
  w.beginObject();
  w.key("engine").string(result.engine);
  w.key("text").string(result.text);
  w.key("boxes").beginArray();
  for (const auto& box : result.boxes) {
    w.beginObject();
    w.key("id").integer(box.id);
    w.key("text").string(box.text);
    w.key("confidence").number(box.confidence);
    w.key("x").number(box.x);
    w.key("y").number(box.y);
    w.key("width").number(box.width);
    w.key("height").number(box.height);
    w.endObject();
  }
  w.endArray();
  w.key("averageConfidence").number(result.averageConfidence);
  w.endObject();
  if (w.failed()) return std::nullopt;
  return std::move(w).take();
}

int Ocr::run(std::span<const std::string> arguments, const Streams& streams, platform::TextRecognizer& recognizer) {
  if (arguments.size() != 2) return fail(streams, inputInvalid);
  auto recognized = recognizer.recognize(arguments[1], request());
  if (!recognized) {
    return fail(streams, recognized.error() == platform::TextRecognizerError::imageInvalid ? imageInvalid
                                                                                            : recognitionFailed);
  }
  std::vector<Line> lines = keepLines(*recognized);
  sortIntoReadingOrder(lines);
  auto json = encode(buildResult(recognizer.engine(), lines));
  if (!json) return fail(streams, outputFailed);
  // An answer that never reached the reader is no success.
  if (!process_io::writeAll(streams.output, *json)) return fail(streams, outputFailed);
  return success;
}

}  // namespace vondrel
