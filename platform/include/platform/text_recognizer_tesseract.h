// The Tesseract recognizer with its tuning knobs, so that benchmarks can compare settings on the
// same images. Programs use TextRecognizer::platformDefault(), which takes the defaults below.
#pragma once

#include <memory>

#include "platform/text_recognizer.h"

namespace vondrel::platform {

struct TesseractSettings {
  // Tesseract's page segmentation mode (3: fully automatic, 6: one uniform block, 11: sparse text).
  int pageSegmentationMode = 3;
  // Scales the image by 2 before recognition when the median text line is lower than this many
  // pixels; 0 never scales.
  int upscaleBelowLineHeight = 16;
  // Inverts images whose mean brightness is below half, so light text on dark becomes dark on light.
  bool invertDarkImages = true;
  // Tesseract's own second pass over each low-confidence line with its colours inverted, which
  // still helps light text on a dark bar inside a light image.
  bool retryLinesInverted = true;
  // Splits a line where the gap between two words is wider than this many line heights, so that
  // side-by-side columns that Tesseract joined become lines of their own; 0 never splits.
  double splitAtGapOfLineHeights = 3;
};

std::unique_ptr<TextRecognizer> makeTesseractRecognizer(const TesseractSettings& settings = {});

}  // namespace vondrel::platform
