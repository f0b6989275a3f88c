#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "platform/text_recognizer_tesseract.h"

namespace vondrel::platform {
namespace {

// Points standard error at /dev/null for as long as it lives. Tesseract, Leptonica and libpng
// write messages of their own, and libpng's ignore every setting, so only the descriptor itself
// keeps them out of the caller's standard error.
class StandardErrorHold {
 public:
  StandardErrorHold() {
    std::fflush(stderr);
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
  }
  StandardErrorHold(const StandardErrorHold&) = delete;
  StandardErrorHold& operator=(const StandardErrorHold&) = delete;
  ~StandardErrorHold() {
    std::fflush(stderr);
    std::cerr.flush();
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

struct PixFree {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// Tesseract names its models by ISO 639-2 codes ("deu", "eng"); ICU maps the tags' languages.
std::string tesseractLanguages(const std::vector<std::string>& tags) {
  std::string joined;
  for (const auto& tag : tags) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    const char* code = U_SUCCESS(status) ? locale.getISO3Language() : "";
    if (code == nullptr || *code == '\0') continue;
    if (!joined.empty()) joined += '+';
    joined += code;
  }
  return joined;
}

// The picture Tesseract reads: transparent parts laid on white first (their colour is undefined,
// often black, and would make a transparent image look dark), then light-on-dark images turned
// dark-on-light.
PixPtr prepare(PixPtr pix, const TesseractSettings& settings) {
  if (pixGetSpp(pix.get()) == 4) {
    PixPtr blended(pixAlphaBlendUniform(pix.get(), 0xffffff00));
    if (!blended) return nullptr;
    pix = std::move(blended);
  }
  if (pixGetColormap(pix.get()) != nullptr) {
    PixPtr plain(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
    if (!plain) return nullptr;
    pix = std::move(plain);
  }
  if (settings.invertDarkImages) {
    PixPtr gray(pixConvertTo8(pix.get(), 0));
    l_float32 mean = 255;
    if (!gray || pixAverageInRect(gray.get(), nullptr, nullptr, 0, 255, 1, &mean) != 0) return nullptr;
    if (mean < 128) pixInvert(pix.get(), pix.get());
  }
  return pix;
}

// The median height in pixels of the text lines that layout analysis finds, or 0 for none.
int medianLineHeight(tesseract::TessBaseAPI& api) {
  std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
  if (!it) return 0;
  std::vector<int> heights;
  do {
    int left, top, right, bottom;
    if (it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) heights.push_back(bottom - top);
  } while (it->Next(tesseract::RIL_TEXTLINE));
  if (heights.empty()) return 0;
  std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
  return heights[heights.size() / 2];
}

float confidenceOf(const tesseract::ResultIterator& it, tesseract::PageIteratorLevel level) {
  return std::clamp(it.Confidence(level) / 100.0f, 0.0f, 1.0f);
}

// Part of a line between wide gaps, in pixels of the recognized image.
struct Segment {
  int left = 0, top = 0, right = 0, bottom = 0;
  std::string text;
  float confidence = 0;
  int words = 0;
};

// Walks the words of the line `it` stands on and groups them into segments wherever the gap
// between two words exceeds `gapInLineHeights` times the line's height. Leaves `it` on the line's
// last word, so that the next step to a line continues from there.
std::vector<Segment> splitAtWideGaps(tesseract::ResultIterator& it, int lineHeight, double gapInLineHeights) {
  std::vector<Segment> segments;
  if (gapInLineHeights <= 0 || lineHeight <= 0) return segments;
  const double widestGap = gapInLineHeights * lineHeight;
  do {
    int left, top, right, bottom;
    if (!it.Empty(tesseract::RIL_WORD) && it.BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) {
      std::unique_ptr<char[]> word(it.GetUTF8Text(tesseract::RIL_WORD));
      if (segments.empty() || left - segments.back().right > widestGap) {
        segments.push_back(Segment{left, top, right, bottom, {}, 0, 0});
      }
      Segment& s = segments.back();
      if (s.words > 0) s.text += ' ';
      if (word) s.text += word.get();
      s.left = std::min(s.left, left);
      s.top = std::min(s.top, top);
      s.right = std::max(s.right, right);
      s.bottom = std::max(s.bottom, bottom);
      // A running mean of the words' confidences.
      s.confidence += (confidenceOf(it, tesseract::RIL_WORD) - s.confidence) / static_cast<float>(++s.words);
    }
    if (it.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD)) break;
  } while (it.Next(tesseract::RIL_WORD));
  return segments;
}

class TesseractRecognizer final : public TextRecognizer {
 public:
  explicit TesseractRecognizer(const TesseractSettings& settings) : settings_(settings) {}

  std::string_view engine() const override { return "Tesseract"; }

  std::expected<std::vector<RecognizedLine>, TextRecognizerError> recognize(
      const std::filesystem::path& image, const RecognitionRequest& request) override {
    auto bytes = files::readFile(image);
    if (!bytes || bytes->empty()) return std::unexpected(TextRecognizerError::imageInvalid);
    StandardErrorHold hold;
    return recognizeHeld(*bytes, request);
  }

 private:
  std::expected<std::vector<RecognizedLine>, TextRecognizerError> recognizeHeld(
      const std::string& bytes, const RecognitionRequest& request) {
    // Leptonica detects the format from the content, never from the name.
    PixPtr decoded(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
    if (!decoded || pixGetWidth(decoded.get()) <= 0 || pixGetHeight(decoded.get()) <= 0) {
      return std::unexpected(TextRecognizerError::imageInvalid);
    }
    const double width = pixGetWidth(decoded.get());
    const double height = pixGetHeight(decoded.get());
    PixPtr pix = prepare(std::move(decoded), settings_);
    if (!pix) return std::unexpected(TextRecognizerError::imageInvalid);

    std::vector<std::string> names, values;
    if (!request.languageCorrection) {
      names = {"load_system_dawg", "load_freq_dawg"};
      values = {"0", "0"};
    }
    tesseract::TessBaseAPI api;
    const std::string languages = tesseractLanguages(request.languages);
    if (api.Init(nullptr, languages.empty() ? "eng" : languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0,
                 &names, &values, false) != 0) {
      return std::unexpected(TextRecognizerError::recognitionFailed);
    }
    api.SetVariable("tessedit_do_invert", settings_.retryLinesInverted ? "1" : "0");
    api.SetPageSegMode(static_cast<tesseract::PageSegMode>(settings_.pageSegmentationMode));
    api.SetImage(pix.get());

    double scale = 1;
    if (settings_.upscaleBelowLineHeight > 0) {
      int lineHeight = medianLineHeight(api);
      if (lineHeight > 0 && lineHeight < settings_.upscaleBelowLineHeight) {
        PixPtr scaled(pixScale(pix.get(), 2, 2));
        if (!scaled) return std::unexpected(TextRecognizerError::recognitionFailed);
        pix = std::move(scaled);
        scale = 2;
        api.SetImage(pix.get());
      }
    }
    if (api.Recognize(nullptr) != 0) return std::unexpected(TextRecognizerError::recognitionFailed);

    std::vector<RecognizedLine> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return lines;
    const double scaledWidth = width * scale;
    const double scaledHeight = height * scale;
    // Tesseract's pixel boxes have their origin at the top-left corner.
    auto box = [&](int left, int top, int right, int bottom) {
      return RecognizedBox{left / scaledWidth, 1 - bottom / scaledHeight, (right - left) / scaledWidth,
                           (bottom - top) / scaledHeight};
    };
    do {
      if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
      int left, top, right, bottom;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
      RecognizedLine line{box(left, top, right, bottom), std::nullopt};
      if (std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE)); text) {
        std::string best(text.get());
        while (!best.empty() && best.back() == '\n') best.pop_back();
        line.best = TextCandidate{std::move(best), confidenceOf(*it, tesseract::RIL_TEXTLINE)};
      }
      auto segments = splitAtWideGaps(*it, bottom - top, settings_.splitAtGapOfLineHeights);
      if (segments.size() <= 1) {
        lines.push_back(std::move(line));
        continue;
      }
      for (auto& segment : segments) {
        lines.push_back(RecognizedLine{box(segment.left, segment.top, segment.right, segment.bottom),
                                       TextCandidate{std::move(segment.text), segment.confidence}});
      }
    } while (it->Next(tesseract::RIL_TEXTLINE));
    it.reset();
    api.End();
    return lines;
  }

  TesseractSettings settings_;
};

}  // namespace

std::unique_ptr<TextRecognizer> makeTesseractRecognizer(const TesseractSettings& settings) {
  return std::make_unique<TesseractRecognizer>(settings);
}

std::unique_ptr<TextRecognizer> TextRecognizer::platformDefault() { return makeTesseractRecognizer(); }

}  // namespace vondrel::platform
