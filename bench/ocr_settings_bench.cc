// Character errors and milliseconds of the Tesseract recognizer per fixture under several
// settings, each one change from the chosen settings: the measurement behind the chosen models,
// page segmentation modes and preprocessing. Settings are chosen on the tuning half of the
// fixtures (tuning.txt) and confirmed on the other half, so they are not fitted to the images
// they are judged on. Prints a Markdown table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ocr_helper/ocr.h"
#include "ocr_helper/testing/error_rate.h"
#include "platform/text_recognizer_tesseract.h"

namespace {

using vondrel::VondrelNativeOcr;
using vondrel::platform::TesseractSettings;

// One column of the table: the heading printed for it and the settings its recognizer is built
// with.
struct Variant {
  std::string name;
  TesseractSettings settings;
};

// Starts from default-constructed settings, the same as the {} of the first variant, so a column
// differs from that one only in what edit assigns. A changed default therefore moves every column
// that does not override it.
Variant change(std::string name, const std::function<void(TesseractSettings&)>& edit) {
  TesseractSettings settings;
  edit(settings);
  return {std::move(name), settings};
}

}  // namespace

int main() {
  // The list must hold at least one fixture, because each variant warms up on its first element.
  const auto fixtures = vondrel::testing::ocrFixtures(VONDREL_OCR_FIXTURES_DIR);
  // The position in this list is the column number: the cells, the header and the totals all
  // follow it, so a variant can be added or removed here alone.
  const std::vector<Variant> variants = {
      {"chosen", {}},
      change("Debian models", [](auto& s) { s.modelFolder = "/usr/share/tesseract-ocr/5/tessdata"; }),
      change("mode 4", [](auto& s) { s.pageSegmentationMode = 4; }),
      change("mode 6", [](auto& s) { s.pageSegmentationMode = 6; }),
      change("mode 11", [](auto& s) { s.pageSegmentationMode = 11; }),
      change("mode 6 retry", [](auto& s) { s.retryPageSegmentationMode = 6; }),
      change("no unread pass", [](auto& s) { s.readUnreadRegions = false; }),
      change("no rule removal", [](auto& s) { s.removeRules = false; }),
      change("no levelling", [](auto& s) { s.normalizeBackgroundBelowConfidence = 0; }),
      change("levelling < 0.5", [](auto& s) { s.normalizeBackgroundBelowConfidence = 0.5f; }),
      change("levelling < 0.9", [](auto& s) { s.normalizeBackgroundBelowConfidence = 0.9f; }),
      change("unread >= 0.4", [](auto& s) { s.unreadRegionMinConfidence = 0.4f; }),
      change("unread >= 0.8", [](auto& s) { s.unreadRegionMinConfidence = 0.8f; }),
      change("deskew", [](auto& s) { s.deskewAboveDegrees = 0.5; }),
      change("Sauvola", [](auto& s) { s.thresholdingMethod = 2; }),
      change("denoise", [](auto& s) { s.denoise = true; }),
      change("no upscaling", [](auto& s) { s.upscaleBelowLineHeight = 0; }),
      change("upscale < 12", [](auto& s) { s.upscaleBelowLineHeight = 12; }),
      change("upscale < 14", [](auto& s) { s.upscaleBelowLineHeight = 14; }),
      change("upscale by 2", [](auto& s) { s.upscaleFactor = 2; }),
      change("no inversion", [](auto& s) { s.invertDarkImages = false; }),
      change("no line retry", [](auto& s) { s.retryLinesInverted = false; }),
      change("no gap split", [](auto& s) { s.splitAtGapOfLineHeights = 0; }),
  };

  struct Cell {
    std::size_t edits = 0;
    double seconds = 0;
  };
  // Indexed by fixture first and variant second, although it is filled one variant at a time,
  // because the table prints one row per fixture.
  std::vector<std::vector<Cell>> cells(fixtures.size(), std::vector<Cell>(variants.size()));
  for (std::size_t v = 0; v < variants.size(); ++v) {
    // One recognizer per variant, warmed on the first fixture, as a serving helper would be.
    auto recognizer = vondrel::platform::makeTesseractRecognizer(variants[v].settings);
    (void)recognizer->recognize(fixtures.front().image, VondrelNativeOcr::request());
    for (std::size_t f = 0; f < fixtures.size(); ++f) {
      // The shortest of three runs: the one least disturbed by other load on the machine.
      double elapsed = 1e9;
      // Declared outside the runs, so the text scored below is that of the third run, while the
      // time is the smallest of the three.
      std::expected<std::vector<vondrel::platform::RecognizedLine>, vondrel::platform::RecognitionFailure> lines;
      for (int run = 0; run < 3; ++run) {
        // Only recognize lies between the two clock readings; filtering, sorting and scoring stay
        // out of the time.
        const auto start = std::chrono::steady_clock::now();
        lines = recognizer->recognize(fixtures[f].image, VondrelNativeOcr::request());
        elapsed = std::min(elapsed, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      // A failed recognition keeps this placeholder and is scored against the truth like text that
      // was read, so the failure counts in the edits instead of leaving a gap in the table. Its
      // time is still recorded.
      std::string text = "<error>";
      if (lines) {
        auto kept = VondrelNativeOcr::keepLines(*lines);
        // Sorts in place, so it has to come before buildResult, which takes the lines in the order
        // they then have.
        VondrelNativeOcr::sortIntoReadingOrder(kept);
        text = VondrelNativeOcr::buildResult(recognizer->engine(), kept).text;
      }
      cells[f][v] = Cell{vondrel::testing::characterEdits(fixtures[f].truth, text), elapsed};
    }
  }

  std::printf("Character edits against the ground truth (ms per image with a warm engine)\n\n| fixture | half |");
  for (const auto& v : variants) std::printf(" %s |", v.name.c_str());
  std::printf("\n|---|---|");
  // Markdown needs as many separator cells as header cells: the two fixed ones printed above and
  // one per variant.
  for (std::size_t v = 0; v < variants.size(); ++v) std::printf("---|");
  std::printf("\n");
  for (std::size_t f = 0; f < fixtures.size(); ++f) {
    std::printf("| %s | %s |", fixtures[f].name.c_str(), fixtures[f].tuning ? "tune" : "confirm");
    for (const auto& cell : cells[f]) std::printf(" %zu (%.0f) |", cell.edits, cell.seconds * 1000);
    std::printf("\n");
  }
  // One totals row per half. Edits and times are both summed, not averaged: two images of 0.120 s
  // and 0.080 s print as 200. The empty second cell keeps the columns aligned with the fixture
  // rows.
  for (bool tuning : {true, false}) {
    std::printf("| **%s half** | |", tuning ? "tuning" : "confirming");
    for (std::size_t v = 0; v < variants.size(); ++v) {
      std::size_t edits = 0;
      double seconds = 0;
      for (std::size_t f = 0; f < fixtures.size(); ++f) {
        if (fixtures[f].tuning != tuning) continue;
        edits += cells[f][v].edits;
        seconds += cells[f][v].seconds;
      }
      std::printf(" **%zu** (%.0f) |", edits, seconds * 1000);
    }
    std::printf("\n");
  }
  return 0;
}
