/*
 * Converts images to PNG with libpng and back with Cairo's PNG reader. In memory a pixel is one
 * premultiplied ARGB word and rows follow each other without padding, while PNG stores straight
 * alpha as separate bytes, so encoding rewrites the pixels before the rows go to libpng. Decoding
 * lets Cairo paint the decoded file onto the new image's own pixels. Bad input or a failed library
 * call comes back as a ViewError.
 */
#include <cairo.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cairo_handles.h"
#include "view/render.h"

namespace vondrel::view {

namespace {

// Called by libpng for each piece of output; the io pointer is the string that writePngRows
// registers.
void appendPngBytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// libpng reports errors by jumping back here; the frame holds nothing that needs destroying.
bool writePngRows(png_structp png, png_infop info, png_bytepp rows, int width, int height, bool opaque,
                  PngCompression compression, std::string* out) {
  // Comes before the other libpng calls, since an error in any of them jumps back here. setjmp
  // then returns nonzero and the function reports failure.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, appendPngBytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, compression.filters == 0 ? PNG_FILTER_NONE : compression.filters);
  png_set_compression_level(png, compression.level);
  png_set_compression_strategy(png, compression.strategy);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

}  // namespace

// Level 2 with the "up" row filter: for the combined widget at scale 2 2.1x faster than level 6
// without filters for a fifth more bytes; at level 1 the "up" filter is as fast as none and smaller.
PngCompression defaultPngCompression() { return {2, Z_DEFAULT_STRATEGY, PNG_FILTER_UP}; }

std::expected<std::string, ViewError> encodePng(const RasterImage& image, PngCompression compression) {
  // The loops and row pointers below rely on exactly width * height pixels. The factors are
  // widened first so that the product can't overflow an int.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
    return std::unexpected(ViewError::invalidCanvas);
  }
  // Premultiplied ARGB words become straight-alpha RGBA bytes, or RGB bytes when every pixel is
  // opaque (a quarter less for zlib to compress).
  const bool opaque = std::all_of(image.pixels.begin(), image.pixels.end(), [](std::uint32_t p) { return (p >> 24) == 255; });
  const std::size_t channels = opaque ? 3 : 4;
  std::vector<unsigned char> bytes(image.pixels.size() * channels);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    const std::uint32_t p = image.pixels[i];
    const unsigned alpha = p >> 24;
    unsigned char* out = &bytes[i * channels];
    if (alpha == 255) {
      out[0] = static_cast<unsigned char>(p >> 16);
      out[1] = static_cast<unsigned char>(p >> 8);
      out[2] = static_cast<unsigned char>(p);
      if (!opaque) out[3] = 255;
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      const unsigned value = (p >> (16 - 8 * c)) & 0xFF;
      // Divides the alpha out again, with alpha / 2 added for rounding: value 64 at alpha 128
      // gives (16320 + 64) / 128 = 128. The min caps a channel larger than its alpha, and a fully
      // transparent pixel becomes 0 instead of dividing by zero.
      out[c] = alpha == 0 ? 0 : static_cast<unsigned char>(std::min(255u, (value * 255 + alpha / 2) / alpha));
    }
    out[3] = static_cast<unsigned char>(alpha);
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  // The rows point into bytes, which must not be resized before they are written.
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = &bytes[y * static_cast<std::size_t>(image.width) * channels];

  // The empty handler drops warnings. Errors keep libpng's default handler, which ends in the jump
  // to writePngRows.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, [](png_structp, png_const_charp) {});
  if (png == nullptr) return std::unexpected(ViewError::drawingFailed);
  png_infop info = png_create_info_struct(png);
  std::string out;
  // A starting guess for the compressed size; the string grows if it needs more.
  out.reserve(bytes.size() / 8);
  const bool written = info != nullptr && writePngRows(png, info, rows.data(), image.width, image.height, opaque, compression, &out);
  // Reached after success and failure alike, and accepts an info struct that could not be created.
  png_destroy_write_struct(&png, &info);
  if (!written) return std::unexpected(ViewError::drawingFailed);
  return out;
}

std::expected<RasterImage, ViewError> decodePng(std::string_view bytes) {
  struct Reader {
    std::string_view rest;
  } reader{bytes};
  auto read = [](void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<Reader*>(closure);
    // Cairo expects exactly the requested number of bytes, so a file that ends early becomes a
    // read error.
    if (r->rest.size() < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, r->rest.data(), length);
    r->rest.remove_prefix(length);
    return CAIRO_STATUS_SUCCESS;
  };
  Surface decoded(cairo_image_surface_create_from_png_stream(read, &reader));
  // On failure Cairo returns a surface in an error state, not a null pointer, so the status is
  // what to check.
  if (cairo_surface_status(decoded.get()) != CAIRO_STATUS_SUCCESS) return std::unexpected(ViewError::notAnImage);
  RasterImage image;
  image.width = cairo_image_surface_get_width(decoded.get());
  image.height = cairo_image_surface_get_height(decoded.get());
  if (image.width <= 0 || image.height <= 0 || image.width > maximumCanvasPixels || image.height > maximumCanvasPixels) {
    return std::unexpected(ViewError::notAnImage);
  }
  // The surface below writes straight into this buffer, so it gets its final size first.
  image.pixels.assign(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height), 0);
  // Painting onto an ARGB surface converts whatever format the file decoded to.
  Surface target(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image.pixels.data()),
                                                     CAIRO_FORMAT_ARGB32, image.width, image.height, image.width * 4));
  Context cr(cairo_create(target.get()));
  cairo_set_source_surface(cr.get(), decoded.get(), 0, 0);
  // Replaces the target's pixels, alpha included, instead of blending over them.
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr.get());
  // Makes sure the drawing has reached image.pixels before the image is returned.
  cairo_surface_flush(target.get());
  return image;
}

}  // namespace vondrel::view
