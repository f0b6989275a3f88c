/*
 * Looks up symbols through the desktop icon theme and inspects the PNG bytes that come back. The
 * lookup depends on HOME, XDG_DATA_HOME and XDG_DATA_DIRS, so each test arranges these in a scoped
 * environment before asking for a symbol. Where an image is expected, decode turns it into a size
 * and a flag for visible pixels, which avoids comparing against the artwork of whichever theme is
 * installed.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/symbol_images.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"

namespace vondrel::platform {
namespace {

namespace fs = std::filesystem;

// Stays at zero size and without ink if decoding fails, so the callers' own expectations fail too.
struct Decoded {
  int width = 0, height = 0;
  bool anyInk = false;  // some pixel is not fully transparent
};

// Decodes a PNG with Cairo, or fails the test.
Decoded decode(const std::vector<std::uint8_t>& png) {
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_GE(png.size(), sizeof signature);
  EXPECT_EQ(std::memcmp(png.data(), signature, sizeof signature), 0);
  struct Reader {
    const std::vector<std::uint8_t>* bytes;
    std::size_t offset = 0;
  } reader{&png};
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        // Cairo asks for the data in pieces. Since offset never passes the size, the subtraction
        // cannot wrap, and a truncated PNG ends as a read error instead of a read past the buffer.
        if (r->bytes->size() - r->offset < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->offset, length);
        r->offset += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  Decoded decoded;
  EXPECT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
    decoded.width = cairo_image_surface_get_width(image);
    decoded.height = cairo_image_surface_get_height(image);
    // Cairo requires a flush before the pixel memory is accessed directly.
    cairo_surface_flush(image);
    const unsigned char* pixels = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; y < decoded.height; ++y) {
      for (int x = 0; x < decoded.width; ++x) {
        std::uint32_t pixel;
        // Rows are stride bytes apart, which may exceed width * 4. Cairo stores an ARGB32 pixel as
        // one native-endian 32-bit value with alpha in the top eight bits, so the shift by 24
        // finds alpha on either byte order.
        std::memcpy(&pixel, pixels + y * stride + x * 4, 4);
        decoded.anyInk = decoded.anyInk || (pixel >> 24) != 0;
      }
    }
  }
  cairo_surface_destroy(image);
  return decoded;
}

TEST(IconThemeSymbolImages, TouchIDIsTheThemesFingerprintAs22PixelPng) {
  vondrel::testing::ScopedEnvironment env;
  env.unset("XDG_DATA_DIRS");  // the defaults, where the installed icon theme lives
  const auto png = SymbolImages::platformDefault().symbolPng("touchid", 22, SymbolWeight::semibold);
  ASSERT_TRUE(png.has_value());
  EXPECT_LE(png->size(), maxSymbolPngBytes);
  const auto image = decode(*png);
  EXPECT_EQ(image.width, 22);
  EXPECT_EQ(image.height, 22);
  EXPECT_TRUE(image.anyInk);
}

TEST(IconThemeSymbolImages, NothingWithoutAnIconThemeOrForAnUnknownSymbol) {
  vondrel::testing::TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "dirs");
  vondrel::testing::ScopedEnvironment env;
  env.unset("XDG_DATA_DIRS");
  // Asked before the directories are redirected, so here it is the unknown name that yields
  // nothing; the later request uses a known name with empty directories.
  EXPECT_FALSE(SymbolImages::platformDefault().symbolPng("no-such-symbol", 22, SymbolWeight::semibold));
  env.set("XDG_DATA_HOME", (dir / "data").string());
  env.set("HOME", (dir / "home").string());
  env.set("XDG_DATA_DIRS", (dir / "dirs").string());
  EXPECT_FALSE(SymbolImages::platformDefault().symbolPng("touchid", 22, SymbolWeight::semibold));
}

TEST(IconThemeSymbolImages, UsersOwnIconsComeFirstAndTheClosestSizeIsScaled) {
  vondrel::testing::TempDir dir;
  // A hicolor theme in ~/.icons with the icon only at 48 pixels, as a PNG.
  const fs::path theme = dir / "home" / ".icons" / "hicolor";
  fs::create_directories(theme / "48x48" / "devices");
  std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=Hicolor\nDirectories=48x48/devices\n\n"
                                          "[48x48/devices]\nSize=48\nType=Fixed\n";
  // Filled edge to edge with opaque red, so visible pixels must remain after scaling down to 22.
  cairo_surface_t* big = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 48, 48);
  cairo_t* cr = cairo_create(big);
  cairo_set_source_rgba(cr, 1, 0, 0, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(big, (theme / "48x48" / "devices" / "auth-fingerprint-symbolic.png").c_str()),
            CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(big);

  vondrel::testing::ScopedEnvironment env;
  // The data and dirs folders named below are never created, which leaves .icons under HOME as the
  // only one of these places holding a theme.
  env.set("HOME", (dir / "home").string());
  env.set("XDG_DATA_HOME", (dir / "data").string());
  env.set("XDG_DATA_DIRS", (dir / "dirs").string());
  const auto png = SymbolImages::platformDefault().symbolPng("touchid", 22, SymbolWeight::regular);
  ASSERT_TRUE(png.has_value());
  const auto image = decode(*png);
  // The only source is 48 pixels wide, so a width of 22 shows that the image was scaled and not
  // passed through.
  EXPECT_EQ(image.width, 22);
  EXPECT_EQ(image.height, 22);
  EXPECT_TRUE(image.anyInk);
}

}  // namespace
}  // namespace vondrel::platform
