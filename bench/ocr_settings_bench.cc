// Character error rate and milliseconds of the Tesseract recognizer per fixture under several
// settings, each one change from the chosen settings: the measurement behind the chosen page segmentation mode and preprocessing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ocr_helper/ocr.h"
#include "ocr_helper/testing/error_rate.h"
#include "platform/text_recognizer_tesseract.h"

namespace {

using vondrel::VondrelNativeOcr;
using vondrel::platform::TesseractSettings;

struct Variant {
  std::string name;
  TesseractSettings settings;
};

}  // namespace

int main() {
  const auto fixtures = vondrel::testing::ocrFixtures(VONDREL_OCR_FIXTURES_DIR);
  const TesseractSettings chosen;
  std::vector<Variant> variants = {{"chosen", chosen}};
  for (int mode : {4, 6, 11}) {
    TesseractSettings s = chosen;
    s.pageSegmentationMode = mode;
    variants.push_back({"psm " + std::to_string(mode), s});
  }
  TesseractSettings noUpscale = chosen;
  noUpscale.upscaleBelowLineHeight = 0;
  variants.push_back({"no upscale", noUpscale});
  TesseractSettings noInvert = chosen;
  noInvert.invertDarkImages = false;
  variants.push_back({"no invert", noInvert});
  TesseractSettings noRetry = chosen;
  noRetry.retryLinesInverted = false;
  variants.push_back({"no retry", noRetry});
  TesseractSettings noSplit = chosen;
  noSplit.splitAtGapOfLineHeights = 0;
  variants.push_back({"no split", noSplit});

  std::printf("%-22s", "fixture");
  for (const auto& v : variants) std::printf(" %11s", v.name.c_str());
  std::printf("\n%-22s", "");
  for (std::size_t i = 0; i < variants.size(); ++i) std::printf(" %11s", "CER/ms");
  std::printf("\n");
  std::vector<double> sums(variants.size()), seconds(variants.size());
  for (const auto& fixture : fixtures) {
    std::printf("%-22s", fixture.name.c_str());
    for (std::size_t i = 0; i < variants.size(); ++i) {
      auto recognizer = vondrel::platform::makeTesseractRecognizer(variants[i].settings);
      // The shortest of three runs: the one least disturbed by other load on the machine.
      double elapsed = 1e9;
      std::expected<std::vector<vondrel::platform::RecognizedLine>, vondrel::platform::TextRecognizerError> lines;
      for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        lines = recognizer->recognize(fixture.image, VondrelNativeOcr::request());
        elapsed = std::min(elapsed, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      seconds[i] += elapsed;
      if (!lines) {
        std::printf(" %11s", "error");
        sums[i] += 1;
        continue;
      }
      auto kept = VondrelNativeOcr::keepLines(*lines);
      VondrelNativeOcr::sortIntoReadingOrder(kept);
      const auto result = VondrelNativeOcr::buildResult(recognizer->engine(), kept);
      const double cer = vondrel::testing::characterErrorRate(fixture.truth, result.text);
      sums[i] += cer;
      std::printf(" %6.4f/%4.0f", cer, elapsed * 1000);
    }
    std::printf("\n");
  }
  std::printf("%-22s", "mean");
  for (double sum : sums) std::printf(" %11.4f", sum / static_cast<double>(fixtures.size()));
  std::printf("\n%-22s", "seconds (all)");
  for (double s : seconds) std::printf(" %11.2f", s);
  std::printf("\n");
  return 0;
}
