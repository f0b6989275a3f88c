// Reading image files for the recognizer within a pixel budget: what an image would cost is
// known before it is decoded, and a JPEG's decoding ends as soon as it turns hostile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

struct Pix;

namespace vondrel::platform::image_reading {

// What decoding an image makes.
struct Extent {
  std::int64_t width = 0;   // of the picture that is read (a GIF's first frame)
  std::int64_t height = 0;
  std::int64_t decodedPixels = 0;  // every pixel the decoder fills: all frames of a GIF
};

// A GIF's first frame and the pixels of all its frames (Leptonica's GIF reader decodes every
// frame to give the first), from the file's screen and image descriptors alone, without
// decoding; none when `bytes` is no GIF or holds no frame.
std::optional<Extent> gifExtent(std::span<const std::uint8_t> bytes);

// A BMP's size from its header; none when `bytes` is no BMP.
std::optional<Extent> bmpExtent(std::span<const std::uint8_t> bytes);

// The extent of any image Leptonica reads: GIF and BMP from the readers above (Leptonica's
// header read decodes those whole), the rest from Leptonica's header read. None when the
// format is unknown or the header is unreadable.
std::optional<Extent> extent(std::span<const std::uint8_t> bytes);

// Scans a JPEG of `pixels` pixels may have before its decoding is given up: enough for any
// progressive encoder's script, few enough that no JPEG costs more than about a second.
int maxJpegScans(std::int64_t pixels);

// Decodes a JPEG with libjpeg as Leptonica does (8-bit grey, or 32-bit RGB, CMYK converted;
// the resolution of its header), but refuses it at once at libjpeg's first warning (corrupt data,
// or a progression that refines what it has refined already, which a scan bomb repeats),
// after `maxScans` scans (0: maxJpegScans of its size), and when it has more than `maxPixels`
// pixels. None on failure.
Pix* decodeJpeg(std::span<const std::uint8_t> bytes, std::int64_t maxPixels, int maxScans = 0);

// Decodes any image Leptonica reads (the format from the content), JPEGs with decodeJpeg.
Pix* decode(std::span<const std::uint8_t> bytes, std::int64_t maxPixels);

}  // namespace vondrel::platform::image_reading
