/*
 * Blurs an 8-bit mask in place, approximating a Gaussian with three successive box blurs.
 * boxBlurMask takes the box widths from boxWidths, then runs each box along the rows into a
 * scratch copy and down the columns back into the mask. Running sums keep the cost per pixel
 * independent of the blur's width.
 */
#include "blur.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vondrel::view {
namespace {

constexpr int passes = 3;

// Box widths (odd) whose successive application has the variance of the Gaussian.
void boxWidths(double sigma, int widths[passes]) {
  double ideal = std::sqrt(12 * sigma * sigma / passes + 1);
  int lower = static_cast<int>(std::floor(ideal));
  // Odd widths keep each box centred on its pixel, so the mask doesn't shift.
  if (lower % 2 == 0) --lower;
  lower = std::max(lower, 1);
  int upper = lower + 2;
  // A box of width w has variance (w² - 1) / 12; m is how many lower boxes bring the total closest
  // to sigma². Sigma 2 gives lower 3, upper 5 and m 1.5, rounded to 2: widths 3, 3, 5.
  double m = (12 * sigma * sigma - passes * lower * lower - 4.0 * passes * lower - 3.0 * passes) / (-4.0 * lower - 4);
  int lowerCount = static_cast<int>(std::lround(m));
  for (int i = 0; i < passes; ++i) widths[i] = i < lowerCount ? lower : upper;
}

// One running-sum box pass over n samples spaced step apart in src, into consecutive dst.
void boxPass(const std::uint8_t* src, std::uint8_t* dst, int n, int step, int radius) {
  const int width = 2 * radius + 1;
  int sum = 0;
  for (int i = 0; i < std::min(radius, n); ++i) sum += src[i * step];
  for (int i = 0; i < n; ++i) {
    int enter = i + radius;
    int leave = i - radius - 1;
    if (enter < n) sum += src[enter * step];
    if (leave >= 0) sum -= src[leave * step];
    dst[i] = static_cast<std::uint8_t>((sum + width / 2) / width);
  }
}

}  // namespace

int blurSpread(double sigma) { return static_cast<int>(std::ceil(blurSpreadPerSigma * sigma)); }

void boxBlurMask(std::uint8_t* data, int width, int height, int stride, double sigma) {
  if (sigma <= 0 || width <= 0 || height <= 0) return;
  int widths[passes];
  boxWidths(sigma, widths);
  std::vector<std::uint8_t> line(static_cast<std::size_t>(width));
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  std::vector<int> sums(static_cast<std::size_t>(width));
  for (int pass = 0; pass < passes; ++pass) {
    const int radius = (widths[pass] - 1) / 2;
    // A box one pixel wide changes nothing.
    if (radius == 0) continue;
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = data + static_cast<std::ptrdiff_t>(y) * stride;
      boxPass(row, line.data(), width, 1, radius);
      std::copy_n(line.data(), width, copy.data() + static_cast<std::ptrdiff_t>(y) * width);
    }
    // Vertical pass row by row, with a running sum per column, so memory is read in order.
    const int size = widths[pass];
    auto source = [&](int y) { return copy.data() + static_cast<std::ptrdiff_t>(y) * width; };
    std::fill(sums.begin(), sums.end(), 0);
    // Preloads the rows above the first window's last one, which enters at y = 0.
    for (int y = 0; y < std::min(radius, height); ++y) {
      const std::uint8_t* r = source(y);
      for (int x = 0; x < width; ++x) sums[static_cast<std::size_t>(x)] += r[x];
    }
    for (int y = 0; y < height; ++y) {
      if (y + radius < height) {
        const std::uint8_t* r = source(y + radius);
        for (int x = 0; x < width; ++x) sums[static_cast<std::size_t>(x)] += r[x];
      }
      if (y - radius - 1 >= 0) {
        const std::uint8_t* r = source(y - radius - 1);
        for (int x = 0; x < width; ++x) sums[static_cast<std::size_t>(x)] -= r[x];
      }
      std::uint8_t* out = data + static_cast<std::ptrdiff_t>(y) * stride;
      // Adding half the size rounds to nearest.
      for (int x = 0; x < width; ++x) out[x] = static_cast<std::uint8_t>((sums[static_cast<std::size_t>(x)] + size / 2) / size);
    }
  }
}

}  // namespace vondrel::view
