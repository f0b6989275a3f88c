// The Tesseract recognizer with its tuning knobs, so that benchmarks can compare settings on the
// same images. Programs use TextRecognizer::platformDefault(), which takes the defaults below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/text_recognizer.h"

namespace vondrel::platform {

struct TesseractSettings {
  // Tesseract's page segmentation mode (3: fully automatic, 6: one uniform block, 11: sparse text).
  int pageSegmentationMode = 3;
  // The mode of a second pass over the whole image when the first finds no text line at all;
  // 0 never retries (the pass over unread regions below already reads the short lines that
  // layout analysis drops, at less cost).
  int retryPageSegmentationMode = 0;
  // After the passes over the whole image, reads each cluster of ink of text size that no line
  // covers as a single line (layout analysis leaves short lines unread beside other text), and
  // keeps what it reads with at least `unreadRegionMinConfidence`.
  bool readUnreadRegions = true;
  float unreadRegionMinConfidence = 0.6f;
  // Reads the image again from a threshold over its levelled background when the lines' mean
  // confidence is below this (a photo's uneven light and noise), and keeps the more confident
  // reading; 0 never.
  float normalizeBackgroundBelowConfidence = 0.7f;
  // Scales the image by `upscaleFactor` before recognition when the median text line is lower
  // than this many pixels; 0 never scales.
  int upscaleBelowLineHeight = 16;
  double upscaleFactor = 1.5;
  // Paints out long thin horizontal and vertical strokes (table rules, separators, continuous
  // dash rows) before layout analysis, which otherwise takes them for text lines or merges ruled
  // cells into one region it does not read.
  bool removeRules = true;
  // Finds the skew of the text lines and turns the image straight when it exceeds this many
  // degrees; 0 never turns.
  double deskewAboveDegrees = 0;
  // Tesseract's binarisation (0: Otsu over the whole image, 2: Sauvola's local threshold).
  int thresholdingMethod = 0;
  // A 3 x 3 median filter over the grey image before binarisation.
  bool denoise = false;
  // Inverts images whose mean brightness is below half, so light text on dark becomes dark on light.
  bool invertDarkImages = true;
  // Tesseract's own second pass over each low-confidence line with its colours inverted, which
  // still helps light text on a dark bar inside a light image.
  bool retryLinesInverted = true;
  // Splits a line where the gap between two words is wider than this many line heights, so that
  // side-by-side columns that Tesseract joined become lines of their own; 0 never splits.
  double splitAtGapOfLineHeights = 3;
  // Images with more pixels than this are refused as invalid before they are decoded, and an
  // image is never upscaled beyond it: decoding costs about 4 to 20 bytes per pixel.
  std::int64_t maxPixels = 100'000'000;
  // Image files larger than this are refused before they are read.
  std::size_t maxFileBytes = std::size_t{128} << 20;
  // The folder of the models; none: `TESSDATA_PREFIX` when it is set and not empty, else each
  // language from our own models (see `bundledModelFolder`) when it is there, else from
  // `systemModelFolder`. Languages from both are read through links in a private folder, since
  // one engine reads all its models from one folder.
  std::optional<std::filesystem::path> modelFolder;
  // Where Debian's language packs (tesseract-ocr-LANG) put their models.
  std::filesystem::path systemModelFolder = "/usr/share/tesseract-ocr/5/tessdata";
};

// True when `code` can name a Tesseract model: 1 to 32 letters, digits or underscores
// ("fra", "chi_sim"), so it never leaves the model folder.
inline bool isModelCode(std::string_view code) {
  if (code.empty() || code.size() > 32) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// "tessdata" in the data folder of the tree the running program belongs to (share/vondrel-notes
// of its install prefix or build tree, see program_info::dataDirectory). None when it does not exist.
std::optional<std::filesystem::path> bundledModelFolder();

// The recognizer keeps its engine initialised between calls with the same languages and
// correction, so a long-running caller pays the engine's start once.
std::unique_ptr<TextRecognizer> makeTesseractRecognizer(const TesseractSettings& settings = {});

}  // namespace vondrel::platform
