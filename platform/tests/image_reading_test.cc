/*
 * Checks that image sizes are read from headers before any decoding, and that JPEG decoding stops
 * at limits on pixels and scans. Small builders make GIF, BMP and JPEG bytes in memory,
 * well-formed or deliberately oversized, cut or repeated. These go to the extent readers and to
 * decodeJpeg, whose pixels are compared with Leptonica's. The last test sends such files through
 * the whole recognizer, which must report them as invalid images.
 */
#include "image_reading.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/text_recognizer_tesseract.h"

namespace vondrel::platform::image_reading {
namespace {

using Bytes = std::vector<std::uint8_t>;

// GIF stores 16-bit numbers low byte first: 46000 is 0xb3b0 and becomes b0 b3. Values above 65535
// would lose their high bits.
void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A GIF with a two-colour global table and one frame per size, each holding only an LZW clear
// and end code: the headers of a decompression bomb without its data.
Bytes gif(unsigned screenW, unsigned screenH, const std::vector<std::pair<unsigned, unsigned>>& frames) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  put16(b, screenW);
  put16(b, screenH);
  // 0x80 says that a global colour table follows, and its zero size bits mean two entries, hence
  // the six colour bytes after the background index and aspect ratio.
  b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff});
  // A comment extension in between, as editors write.
  b.insert(b.end(), {0x21, 0xfe, 3, 'h', 'i', '!', 0});
  for (auto [w, h] : frames) {
    b.push_back(0x2c);
    put16(b, 0);
    put16(b, 0);
    put16(b, w);
    put16(b, h);
    // No local colour table, code size 2, then a one-byte data block and its terminator. Read from
    // the low bits in 3-bit codes, 0x2c is 4 (clear) and 5 (end). The same value also marks the
    // start of a frame, so a reader must walk the blocks instead of searching for it.
    b.insert(b.end(), {0, 2, 1, 0x2c, 0});
  }
  b.push_back(0x3b);
  return b;
}

TEST(ImageReading, GifExtentComesFromTheDescriptorsOfEveryFrame) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<Extent> expected;
  };
  const Bytes bomb = gif(46000, 46000, {{46000, 46000}});
  Bytes truncated = gif(640, 480, {{640, 480}, {640, 480}});
  // The four bytes are the trailer, the block terminator, the code byte and its length. The second
  // descriptor stays whole, so 640 * 480 is still counted twice, giving 614400.
  truncated.resize(truncated.size() - 4);  // inside the second frame's data
  const Case cases[] = {
      {"one frame", gif(320, 200, {{320, 200}}), Extent{320, 200, 64000}},
      {"a bomb's header", bomb, Extent{46000, 46000, 2'116'000'000}},
      {"frames add up", gif(8000, 8000, {{8000, 8000}, {8000, 8000}}), Extent{8000, 8000, 128'000'000}},
      {"the first frame is the picture", gif(100, 100, {{10, 20}, {100, 100}}), Extent{10, 20, 10200}},
      {"a cut file counts what it began", truncated, Extent{640, 480, 614400}},
      {"no frame", gif(10, 10, {}), std::nullopt},
      {"not a GIF", Bytes{'G', 'I', 'F', '9', '9', 'a', 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"header only", Bytes{'G', 'I', 'F', '8', '7', 'a', 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = gifExtent(c.bytes);
    // The assertion ends the test on a mismatch, so past the next line both optionals hold a
    // value.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->width, c.expected->width);
    EXPECT_EQ(got->height, c.expected->height);
    EXPECT_EQ(got->decodedPixels, c.expected->decodedPixels);
    // The general reader must recognise the GIF and reach the same total.
    EXPECT_EQ(extent(c.bytes)->decodedPixels, c.expected->decodedPixels);
  }
}

TEST(ImageReading, BmpExtentReadsBothHeaderKinds) {
  Bytes info(54, 0);
  info[0] = 'B';
  info[1] = 'M';
  // The DIB header starts at offset 14 with its own size. 40 means 32-bit width and height at
  // offsets 18 and 22; 12, used below, means 16-bit fields at 18 and 20.
  info[14] = 40;
  const std::int32_t w = 30000, h = -20000;  // a negative height stores rows top-down
  std::memcpy(&info[18], &w, 4);
  std::memcpy(&info[22], &h, 4);
  EXPECT_EQ(bmpExtent(info)->decodedPixels, 600'000'000);
  Bytes core(26, 0);
  core[0] = 'B';
  core[1] = 'M';
  core[14] = 12;
  core[18] = 0x10;  // 16 x 32, in 16-bit fields
  core[20] = 0x20;
  EXPECT_EQ(bmpExtent(core)->width, 16);
  EXPECT_EQ(bmpExtent(core)->height, 32);
  // Too short to hold even the header size, so there is no extent.
  EXPECT_FALSE(bmpExtent(Bytes{'B', 'M', 0}));
}

// A JPEG of a grey or colour pattern (or of one flat grey, whose scans are a few bytes each);
// progressive with libjpeg's standard script, or with one scan per coefficient (a legal script of
// 64 scans for grey).
Bytes jpeg(int w, int h, int components, bool progressive, bool scanPerCoefficient = false, bool flat = false) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  // The standard handler exits the process on a fatal error, so no call below needs its result
  // checked.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  // libjpeg keeps just a pointer to the script, so the vector must live until compression has
  // finished.
  std::vector<jpeg_scan_info> script;
  if (progressive) jpeg_simple_progression(&info);
  if (scanPerCoefficient) {
    // The DC coefficient comes first, then one scan for each of the 63 AC coefficients. The scans
    // name component 0 alone, so this script suits a grey image. It replaces the one set by
    // jpeg_simple_progression.
    script.push_back(jpeg_scan_info{1, {0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k) script.push_back(jpeg_scan_info{1, {0}, k, k, 0, 0});
    info.scan_info = script.data();
    info.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(w * components));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w * components; ++x) row[static_cast<std::size_t>(x)] = flat ? 128 : static_cast<JSAMPLE>((x * 7 + y * 3) ^ (x * y));
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  // Finishing writes the final buffer address and length to out and size, so the copy must come
  // after it. Destroying the compressor does not release that buffer; the caller frees it.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

// The JPEG with its last scan (from its SOS marker to the end marker) repeated `times` more.
Bytes repeatLastScan(const Bytes& file, int times) {
  std::size_t sos = 0;
  // Later matches overwrite earlier ones, leaving the last SOS. Scan data cannot imitate the
  // marker, because an 0xff there is followed by a stuffed zero or a restart marker.
  for (std::size_t i = 2; i + 1 < file.size(); ++i) {
    if (file[i] == 0xff && file[i + 1] == 0xda) sos = i;
  }
  const std::size_t end = file.size() - 2;  // the EOI marker
  Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(end));
  for (int i = 0; i < times; ++i) out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(sos), file.begin() + static_cast<std::ptrdiff_t>(end));
  out.insert(out.end(), {0xff, 0xd9});
  return out;
}

struct PixFree {
  // pixDestroy takes the address of a pointer and nulls it; here that is the local parameter.
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

Bytes readFixture(const char* name) {
  std::ifstream in(std::filesystem::path(VONDREL_OCR_FIXTURES_DIR) / name, std::ios::binary);
  // A file that cannot be opened gives an empty vector, which the size assertion in the decoding
  // test catches.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(ImageReading, JpegsDecodeToLeptonicasPixels) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"photo", readFixture("photo.jpg")},
      {"photo of a note", readFixture("photo_note.jpg")},
      {"grey", jpeg(97, 45, 1, false)},
      {"progressive colour", jpeg(120, 80, 3, true)},
      {"progressive grey", jpeg(64, 200, 1, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(c.bytes.size(), 100u);
    PixPtr ours(decodeJpeg(c.bytes, 100'000'000));
    PixPtr leptonica(pixReadMem(c.bytes.data(), c.bytes.size()));
    ASSERT_TRUE(ours);
    ASSERT_TRUE(leptonica);
    l_int32 same = 0;
    // The return value tells whether the comparison ran, and same holds its outcome, so both are
    // checked. Resolution is no part of it and is compared separately below.
    ASSERT_EQ(pixEqual(ours.get(), leptonica.get(), &same), 0);
    EXPECT_TRUE(same);
    EXPECT_EQ(pixGetDepth(ours.get()), pixGetDepth(leptonica.get()));
    EXPECT_EQ(pixGetXRes(ours.get()), pixGetXRes(leptonica.get()));
    EXPECT_EQ(pixGetYRes(ours.get()), pixGetYRes(leptonica.get()));
  }
}

TEST(ImageReading, HostileJpegsAreRefusedWithoutDecodingThemWhole) {
  const Bytes progressive = jpeg(400, 300, 1, true);
  Bytes truncated = jpeg(400, 300, 1, false);
  truncated.resize(truncated.size() / 2);
  Bytes garbage = jpeg(40, 30, 3, false);
  // Overwrites the second half but keeps the last two bytes, so the file still ends with its end
  // marker.
  for (std::size_t i = garbage.size() / 2; i < garbage.size() - 2; ++i) garbage[i] = static_cast<std::uint8_t>(i * 37);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"a refinement scan repeated", repeatLastScan(progressive, 3000)},
      {"one repeat", repeatLastScan(progressive, 1)},
      {"cut in half", truncated},
      {"corrupt data", garbage},
      {"no JPEG", Bytes{0xff, 0xd8, 0xff, 0xe0, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeJpeg(c.bytes, 100'000'000), nullptr);
  }
  // The image has 120000 pixels and the budget is 119999. The unaltered file is used, so size is
  // the reason for the refusal.
  EXPECT_EQ(decodeJpeg(progressive, 400 * 300 - 1), nullptr) << "over the pixel budget";
}

TEST(ImageReading, ScansBeyondTheBoundEndTheDecoding) {
  // A legal script of 64 scans: read while the bound allows them, refused past it.
  const Bytes many = jpeg(64, 64, 1, true, true);
  PixPtr within(decodeJpeg(many, 100'000'000));
  EXPECT_TRUE(within);
  // The bound is inclusive: 64 scans pass with 64 and fail with 63.
  PixPtr atTheBound(decodeJpeg(many, 100'000'000, 64));
  EXPECT_TRUE(atTheBound);
  EXPECT_EQ(decodeJpeg(many, 100'000'000, 63), nullptr);
  // The allowance shrinks as the image grows, since each scan of a progressive file can touch the
  // whole picture.
  EXPECT_EQ(maxJpegScans(64 * 64), 1000);
  // 100 megapixels, the budget: 16 scans (libjpeg's own script has 10, a colour one 10 too).
  EXPECT_EQ(maxJpegScans(100'000'000), 16);
  EXPECT_LT(maxJpegScans(30'000'000), 64);
}

TEST(ImageReading, TheRecognizerRefusesBombsAtOnce) {
  // The process ID keeps test programs running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("image-bombs-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto recognizer = makeTesseractRecognizer();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each frame of frames.gif has 64 million pixels, and only their sum of 128 million exceeds the
  // 100-megapixel budget. bomb.jpg has just 9 million, so its repeated scans are what must stop
  // it; flat grey keeps them short.
  const Case cases[] = {
      {"bomb.gif", gif(46000, 46000, {{46000, 46000}})},
      {"frames.gif", gif(8000, 8000, {{8000, 8000}, {8000, 8000}})},
      {"bomb.jpg", repeatLastScan(jpeg(3000, 3000, 1, true, false, true), 3000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    // The temporary stream closes at the end of this statement, so the recognizer finds the
    // complete file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()),
                                                 static_cast<std::streamsize>(c.bytes.size()));
    ASSERT_LT(c.bytes.size(), 16u << 20) << "small enough to reach the decoder";
    auto result = recognizer->recognize(path, RecognitionRequest{.languages = {"en-US"}, .engineLanguages = {}, .languageCorrection = true});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TextRecognizerError::imageInvalid);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vondrel::platform::image_reading
