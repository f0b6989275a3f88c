#include "image_reading.h"

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace vondrel::platform::image_reading {
namespace {

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

bool startsWith(std::span<const std::uint8_t> bytes, const char* magic) {
  const std::size_t n = std::strlen(magic);
  return bytes.size() >= n && std::memcmp(bytes.data(), magic, n) == 0;
}

bool isJpeg(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
}

// Steps over a run of GIF data sub-blocks (each a length byte and that many bytes, ended by an
// empty one) from `at`; false when the file ends first.
bool skipSubBlocks(std::span<const std::uint8_t> bytes, std::size_t& at) {
  while (at < bytes.size()) {
    const std::size_t length = bytes[at++];
    if (length == 0) return true;
    at += length;
  }
  return false;
}

// libjpeg's error manager, with the place to jump back to and the scan bound.
struct JpegGuard {
  jpeg_error_mgr errors;
  jpeg_progress_mgr progress;
  std::jmp_buf back;
  int maxScans = 0;
  bool strict = true;  // warnings end the decoding
};

JpegGuard& guardOf(j_common_ptr info) { return *reinterpret_cast<JpegGuard*>(info->client_data); }

[[noreturn]] void giveUp(j_common_ptr info) { std::longjmp(guardOf(info).back, 1); }

// Level -1 is a warning: corrupt data, or a progression that contradicts itself. Higher levels
// are trace messages, never printed.
void onMessage(j_common_ptr info, int level) {
  if (level < 0 && guardOf(info).strict) giveUp(info);
}

void quiet(j_common_ptr) {}

// Called while libjpeg reads the scans (a progressive file's all at once, in
// jpeg_start_decompress).
void countScans(j_common_ptr info) {
  auto* decoder = reinterpret_cast<j_decompress_ptr>(info);
  if (decoder->input_scan_number > guardOf(info).maxScans) giveUp(info);
}

// One row of libjpeg's samples into row `y` of `pix`, as Leptonica stores them.
void storeRow(Pix* pix, int y, const JSAMPLE* row, int components, bool adobeInverted) {
  const int w = pixGetWidth(pix);
  l_uint32* line = pixGetData(pix) + static_cast<std::ptrdiff_t>(y) * pixGetWpl(pix);
  if (components == 1) {
    for (int x = 0; x < w; ++x) SET_DATA_BYTE(line, x, row[x]);
    return;
  }
  for (int x = 0; x < w; ++x, row += components) {
    l_int32 r = row[0], g = row[1], b = row[2];
    if (components == 4) {
      // CMYK without a colour profile; Adobe's files store the inks inverted.
      const l_int32 k = row[3];
      r = adobeInverted ? k * row[0] / 255 : k * (255 - row[0]) / 255;
      g = adobeInverted ? k * row[1] / 255 : k * (255 - row[1]) / 255;
      b = adobeInverted ? k * row[2] / 255 : k * (255 - row[2]) / 255;
    }
    composeRGBPixel(r, g, b, line + x);
  }
}

}  // namespace

std::optional<Extent> gifExtent(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 13 || !(startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a"))) return std::nullopt;
  std::size_t at = 13;
  if (const std::uint8_t flags = bytes[10]; flags & 0x80) at += 3u << ((flags & 7) + 1);  // global colour table
  Extent extent;
  bool first = true;
  while (at < bytes.size()) {
    const std::uint8_t kind = bytes[at++];
    if (kind == 0x3b) break;  // trailer
    if (kind == 0x21) {       // extension: its label, then sub-blocks
      ++at;
      if (!skipSubBlocks(bytes, at)) break;
      continue;
    }
    if (kind != 0x2c || at + 9 > bytes.size()) break;  // neither an image descriptor nor whole
    const std::int64_t w = le16(bytes, at + 4), h = le16(bytes, at + 6);
    const std::uint8_t flags = bytes[at + 8];
    at += 9;
    if (flags & 0x80) at += 3u << ((flags & 7) + 1);  // local colour table
    if (first) {
      extent.width = w;
      extent.height = h;
      first = false;
    }
    extent.decodedPixels += w * h;
    ++at;  // LZW minimum code size
    if (!skipSubBlocks(bytes, at)) break;
  }
  if (first) return std::nullopt;
  return extent;
}

std::optional<Extent> bmpExtent(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 26 || !startsWith(bytes, "BM")) return std::nullopt;
  const std::uint32_t header = le32(bytes, 14);
  std::int64_t w, h;
  if (header == 12) {  // OS/2 core header: 16-bit sizes
    w = le16(bytes, 18);
    h = le16(bytes, 20);
  } else {
    // Signed 32-bit sizes; a negative height stores the rows top-down.
    w = static_cast<std::int32_t>(le32(bytes, 18));
    h = static_cast<std::int32_t>(le32(bytes, 22));
    if (h < 0) h = -h;
  }
  return Extent{w, h, w * h};
}

std::optional<Extent> extent(std::span<const std::uint8_t> bytes) {
  if (startsWith(bytes, "GIF8")) return gifExtent(bytes);
  if (startsWith(bytes, "BM")) return bmpExtent(bytes);
  l_int32 format = 0, w = 0, h = 0;
  if (bytes.empty() || pixReadHeaderMem(bytes.data(), bytes.size(), &format, &w, &h, nullptr, nullptr, nullptr) != 0) {
    return std::nullopt;
  }
  return Extent{w, h, static_cast<std::int64_t>(w) * h};
}

int maxJpegScans(std::int64_t pixels) {
  // About 1.5 G pixel-scans cost a second; never fewer than the 10 scans of libjpeg's own
  // progressive script and a margin, never more than any real script has.
  constexpr std::int64_t kPixelScans = 1'500'000'000;
  constexpr std::int64_t kFewest = 16, kMost = 1000;
  return static_cast<int>(std::clamp(kPixelScans / std::max<std::int64_t>(pixels, 1), kFewest, kMost));
}

Pix* decodeJpeg(std::span<const std::uint8_t> bytes, std::int64_t maxPixels, int maxScans) {
  // No object with a destructor lives in this function: libjpeg's failures jump back to setjmp.
  jpeg_decompress_struct info;
  std::memset(&info, 0, sizeof info);
  JpegGuard guard;
  info.err = jpeg_std_error(&guard.errors);
  guard.errors.error_exit = giveUp;
  guard.errors.emit_message = onMessage;
  guard.errors.output_message = quiet;
  guard.progress.progress_monitor = countScans;
  info.client_data = &guard;
  Pix* volatile pix = nullptr;
  JSAMPLE* volatile row = nullptr;
  if (setjmp(guard.back) != 0) {
    Pix* made = pix;
    pixDestroy(&made);
    std::free(row);
    jpeg_destroy_decompress(&info);
    return nullptr;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) giveUp(reinterpret_cast<j_common_ptr>(&info));
  jpeg_calc_output_dimensions(&info);
  const int w = static_cast<int>(info.output_width), h = static_cast<int>(info.output_height);
  const int components = info.out_color_components;
  const bool fourInks = components == 4 && (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK);
  const std::int64_t pixels = static_cast<std::int64_t>(w) * h;
  if (w <= 0 || h <= 0 || pixels > maxPixels || (components != 1 && components != 3 && !fourInks)) {
    giveUp(reinterpret_cast<j_common_ptr>(&info));
  }
  guard.maxScans = maxScans > 0 ? maxScans : maxJpegScans(pixels);
  info.progress = &guard.progress;
  // A progressive file's scans are all read here, so a hostile one is refused before the
  // picture's memory is taken.
  jpeg_start_decompress(&info);
  pix = pixCreate(w, h, components == 1 ? 8 : 32);
  row = static_cast<JSAMPLE*>(std::malloc(static_cast<std::size_t>(w) * static_cast<std::size_t>(components)));
  if (pix == nullptr || row == nullptr) giveUp(reinterpret_cast<j_common_ptr>(&info));
  pixSetInputFormat(pix, IFF_JFIF_JPEG);
  for (int y = 0; y < h; ++y) {
    JSAMPROW rows[] = {row};
    if (jpeg_read_scanlines(&info, rows, 1) != 1) giveUp(reinterpret_cast<j_common_ptr>(&info));
    storeRow(pix, y, row, components, info.saw_Adobe_marker != 0);
  }
  // Once every row is there, what follows the picture (bytes after its end) no longer matters,
  // as with Leptonica.
  guard.strict = false;
  // Leptonica's resolution, which Tesseract reads.
  if (info.density_unit == 1) {
    pixSetXRes(pix, info.X_density);
    pixSetYRes(pix, info.Y_density);
  } else if (info.density_unit == 2) {
    pixSetXRes(pix, static_cast<l_int32>(static_cast<l_float32>(info.X_density) * 2.54f + 0.5f));
    pixSetYRes(pix, static_cast<l_int32>(static_cast<l_float32>(info.Y_density) * 2.54f + 0.5f));
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::free(row);
  return pix;
}

Pix* decode(std::span<const std::uint8_t> bytes, std::int64_t maxPixels) {
  if (isJpeg(bytes)) return decodeJpeg(bytes, maxPixels);
  return pixReadMem(bytes.data(), bytes.size());
}

}  // namespace vondrel::platform::image_reading
