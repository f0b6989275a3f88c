#pragma once

#include <cstdint>

namespace vondrel::view {

// Blurs an 8-bit alpha mask in place with three box passes per direction, which together
// approximate a Gaussian of standard deviation sigma (in pixels). Pixels outside count as 0.
void boxBlurMask(std::uint8_t* data, int width, int height, int stride, double sigma);

// A blur reaches this many standard deviations beyond the shape; the box passes reach no further.
inline constexpr double blurSpreadPerSigma = 3;

// How far (in pixels) a blur of standard deviation sigma reaches beyond the shape.
int blurSpread(double sigma);

}  // namespace vondrel::view
