#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "common/files.h"
#include "common/program_info.h"
#include "image_reading.h"
#include "platform/text_recognizer_tesseract.h"

namespace vondrel::platform {
namespace {

// Points standard error at /dev/null for as long as it lives. Tesseract, Leptonica and libpng
// write messages of their own, and libpng's ignore every setting, so only the descriptor itself
// keeps them out of the caller's standard error.
class StandardErrorHold {
 public:
  StandardErrorHold() {
    std::fflush(stderr);
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
  }
  StandardErrorHold(const StandardErrorHold&) = delete;
  StandardErrorHold& operator=(const StandardErrorHold&) = delete;
  ~StandardErrorHold() {
    std::fflush(stderr);
    std::cerr.flush();
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

struct PixFree {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// Tesseract names its models by ISO 639-2 codes ("deu", "eng"); ICU maps the tags' languages.
std::string tesseractLanguages(const std::vector<std::string>& tags) {
  std::string joined;
  for (const auto& tag : tags) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    const char* code = U_SUCCESS(status) ? locale.getISO3Language() : "";
    if (code == nullptr || *code == '\0') continue;
    if (!joined.empty()) joined += '+';
    joined += code;
  }
  return joined;
}

// The picture Tesseract reads: transparent parts laid on white first (their colour is undefined,
// often black, and would make a transparent image look dark), then light-on-dark images turned
// dark-on-light.
PixPtr preparePicture(PixPtr pix, const TesseractSettings& settings) {
  if (pixGetSpp(pix.get()) == 4) {
    PixPtr blended(pixAlphaBlendUniform(pix.get(), 0xffffff00));
    if (!blended) return nullptr;
    pix = std::move(blended);
  }
  if (pixGetColormap(pix.get()) != nullptr) {
    PixPtr plain(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
    if (!plain) return nullptr;
    pix = std::move(plain);
  }
  if (settings.invertDarkImages) {
    PixPtr gray(pixConvertTo8(pix.get(), 0));
    l_float32 mean = 255;
    if (!gray || pixAverageInRect(gray.get(), nullptr, nullptr, 0, 255, 1, &mean) != 0) return nullptr;
    if (mean < 128) pixInvert(pix.get(), pix.get());
  }
  return pix;
}

// The median height in pixels of the text lines that layout analysis finds, or 0 for none.
int medianLineHeight(tesseract::TessBaseAPI& api) {
  std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
  if (!it) return 0;
  std::vector<int> heights;
  do {
    int left, top, right, bottom;
    if (it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) heights.push_back(bottom - top);
  } while (it->Next(tesseract::RIL_TEXTLINE));
  if (heights.empty()) return 0;
  std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
  return heights[heights.size() / 2];
}

float confidenceOf(const tesseract::ResultIterator& it, tesseract::PageIteratorLevel level) {
  return std::clamp(it.Confidence(level) / 100.0f, 0.0f, 1.0f);
}

// Part of a line between wide gaps, in pixels of the recognized image.
struct Segment {
  int left = 0, top = 0, right = 0, bottom = 0;
  std::string text;
  float confidence = 0;
  int words = 0;
};

// Walks the words of the line `it` stands on and groups them into segments wherever the gap
// between two words exceeds `gapInLineHeights` times the line's height. Leaves `it` on the line's
// last word, so that the next step to a line continues from there.
std::vector<Segment> splitAtWideGaps(tesseract::ResultIterator& it, int lineHeight, double gapInLineHeights) {
  std::vector<Segment> segments;
  if (gapInLineHeights <= 0 || lineHeight <= 0) return segments;
  const double widestGap = gapInLineHeights * lineHeight;
  do {
    int left, top, right, bottom;
    if (!it.Empty(tesseract::RIL_WORD) && it.BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) {
      std::unique_ptr<char[]> word(it.GetUTF8Text(tesseract::RIL_WORD));
      if (segments.empty() || left - segments.back().right > widestGap) {
        segments.push_back(Segment{left, top, right, bottom, {}, 0, 0});
      }
      Segment& s = segments.back();
      if (s.words > 0) s.text += ' ';
      if (word) s.text += word.get();
      s.left = std::min(s.left, left);
      s.top = std::min(s.top, top);
      s.right = std::max(s.right, right);
      s.bottom = std::max(s.bottom, bottom);
      // A running mean of the words' confidences.
      s.confidence += (confidenceOf(it, tesseract::RIL_WORD) - s.confidence) / static_cast<float>(++s.words);
    }
    if (it.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD)) break;
  } while (it.Next(tesseract::RIL_WORD));
  return segments;
}

// True when the pixels just beside the run in the box (above and below a horizontal one, left
// and right of a vertical one) are mostly background: a rule stands alone, while a run through
// the letters of a blurred text line has ink on both sides.
bool standsAlone(Pix* binary, int x, int y, int w, int h, bool horizontal) {
  constexpr int kGap = 2;
  constexpr double kMaxInkBeside = 0.2;
  l_int32 ink = 0;
  for (int side : {-1, 1}) {
    Box* beside = horizontal ? boxCreate(x, side < 0 ? y - kGap - 1 : y + h + kGap, w, 1)
                             : boxCreate(side < 0 ? x - kGap - 1 : x + w + kGap, y, 1, h);
    l_int32 count = 0;
    if (beside && pixCountPixelsInRect(binary, beside, &count, nullptr) == 0) ink += count;
    boxDestroy(&beside);
  }
  return ink <= kMaxInkBeside * 2 * (horizontal ? w : h);
}

// Long thin strokes of the binarised image, as a mask: runs at least `length` pixels long in
// one direction, at least `thinness` times longer than they are thick and at most
// `maxThickness` pixels thick (a dark area of a photo is long too, but not thin).
PixPtr ruleMask(Pix* binary, int length, int thinness, int maxThickness) {
  const int w = pixGetWidth(binary), h = pixGetHeight(binary);
  PixPtr mask(pixCreate(w, h, 1));
  if (!mask) return nullptr;
  for (bool horizontal : {true, false}) {
    PixPtr runs(horizontal ? pixOpenBrick(nullptr, binary, length, 1) : pixOpenBrick(nullptr, binary, 1, length));
    if (!runs) return nullptr;
    Boxa* boxes = pixConnComp(runs.get(), nullptr, 8);
    if (!boxes) return nullptr;
    for (l_int32 i = 0; i < boxaGetCount(boxes); ++i) {
      l_int32 x, y, bw, bh;
      if (boxaGetBoxGeometry(boxes, i, &x, &y, &bw, &bh) != 0) continue;
      const int along = horizontal ? bw : bh, across = horizontal ? bh : bw;
      if (along < thinness * across || across > maxThickness) continue;
      if (!standsAlone(binary, x, y, bw, bh, horizontal)) continue;
      pixRasterop(mask.get(), x, y, bw, bh, PIX_SRC | PIX_DST, runs.get(), x, y);
    }
    boxaDestroy(&boxes);
  }
  // The anti-aliased edge beside a rule would otherwise stay behind as a faint line.
  return PixPtr(pixDilateBrick(nullptr, mask.get(), 3, 3));
}

// The binarised image as Tesseract's Otsu threshold would see it, or none for tiny images.
PixPtr binarise(Pix* pix) {
  PixPtr gray(pixConvertTo8(pix, 0));
  if (!gray || pixGetWidth(gray.get()) < 16 || pixGetHeight(gray.get()) < 16) return nullptr;
  Pix* binary = nullptr;
  if (pixOtsuAdaptiveThreshold(gray.get(), pixGetWidth(gray.get()), pixGetHeight(gray.get()), 0, 0, 0, nullptr,
                               &binary) != 0) {
    return nullptr;
  }
  return PixPtr(binary);
}

// Paints the table rules and separators of `pix` in white.
void removeRules(Pix* pix) {
  PixPtr binary = binarise(pix);
  if (!binary) return;
  constexpr int kRuleLength = 40, kThinness = 15, kMaxThickness = 8;
  PixPtr mask = ruleMask(binary.get(), kRuleLength, kThinness, kMaxThickness);
  if (!mask) return;
  l_int32 count = 0;
  if (pixCountPixels(mask.get(), &count, nullptr) != 0 || count == 0) return;
  // White is the largest value of a grey or colour pixel, but 0 in a 1-bit image.
  const int depth = pixGetDepth(pix);
  const l_uint32 white = depth == 32 ? 0xffffff00 : depth == 1 ? 0 : (1u << depth) - 1;
  pixSetMasked(pix, mask.get(), white);
}

// Paints out rows of separate dashes ("- - - -" between two columns, leader lines): at least
// five short flat strokes of one height on one baseline, evenly spaced. Layout analysis joins
// such a row to the words beside it, and the engine reads the whole as letters ("EEE").
void removeDashRows(Pix* pix) {
  PixPtr binary = binarise(pix);
  if (!binary) return;
  Boxa* boxes = pixConnComp(binary.get(), nullptr, 8);
  if (!boxes) return;
  struct Stroke {
    l_int32 x, y, w, h;
  };
  std::vector<Stroke> strokes;
  for (l_int32 i = 0; i < boxaGetCount(boxes); ++i) {
    l_int32 x, y, w, h;
    if (boxaGetBoxGeometry(boxes, i, &x, &y, &w, &h) != 0) continue;
    if (h <= 6 && w >= 2 * h && w <= 12 * h) strokes.push_back({x, y, w, h});
  }
  boxaDestroy(&boxes);
  // Rows: strokes whose centres lie within two pixels of each other, from left to right.
  std::sort(strokes.begin(), strokes.end(), [](const Stroke& a, const Stroke& b) {
    return std::tuple(2 * a.y + a.h, a.x) < std::tuple(2 * b.y + b.h, b.x);
  });
  PixPtr mask(pixCreate(pixGetWidth(pix), pixGetHeight(pix), 1));
  if (!mask) return;
  bool any = false;
  for (std::size_t begin = 0; begin < strokes.size();) {
    std::size_t end = begin + 1;
    while (end < strokes.size() && (2 * strokes[end].y + strokes[end].h) - (2 * strokes[begin].y + strokes[begin].h) <= 4) {
      ++end;
    }
    std::vector<Stroke> row(strokes.begin() + static_cast<std::ptrdiff_t>(begin),
                            strokes.begin() + static_cast<std::ptrdiff_t>(end));
    std::sort(row.begin(), row.end(), [](const Stroke& a, const Stroke& b) { return a.x < b.x; });
    // Runs of strokes of like size with like gaps, each gap at most three strokes wide.
    for (std::size_t first = 0; first < row.size();) {
      std::size_t last = first;
      while (last + 1 < row.size()) {
        const Stroke& a = row[last];
        const Stroke& b = row[last + 1];
        const l_int32 gap = b.x - (a.x + a.w);
        if (gap < 1 || gap > 3 * a.w || std::abs(b.w - a.w) > std::max(2, a.w / 3) || std::abs(b.h - a.h) > 1) break;
        if (last > first) {
          const l_int32 previous = a.x - (row[last - 1].x + row[last - 1].w);
          if (std::abs(gap - previous) > std::max(2, previous / 2)) break;
        }
        ++last;
      }
      if (last - first + 1 >= 5) {
        for (std::size_t i = first; i <= last; ++i) {
          pixRasterop(mask.get(), row[i].x, row[i].y, row[i].w, row[i].h, PIX_SET, nullptr, 0, 0);
        }
        any = true;
      }
      first = last + 1;
    }
    begin = end;
  }
  if (!any) return;
  PixPtr grown(pixDilateBrick(nullptr, mask.get(), 3, 3));
  if (!grown) return;
  const int depth = pixGetDepth(pix);
  const l_uint32 white = depth == 32 ? 0xffffff00 : depth == 1 ? 0 : (1u << depth) - 1;
  pixSetMasked(pix, grown.get(), white);
}

// True when most of `line` lies inside a line already read: the pass over unread ink found a
// region whose text was read already (the rest of a button around its text) and read it again.
bool readAlready(const RecognizedLine& line, const std::vector<RecognizedLine>& lines) {
  const double area = line.box.width * line.box.height;
  if (area <= 0) return true;
  for (const auto& other : lines) {
    const double w = std::min(line.box.minX + line.box.width, other.box.minX + other.box.width) -
                     std::max(line.box.minX, other.box.minX);
    const double h = std::min(line.box.minY + line.box.height, other.box.minY + other.box.height) -
                     std::max(line.box.minY, other.box.minY);
    if (w > 0 && h > 0 && w * h >= 0.5 * area) return true;
  }
  return false;
}

// Turns `pix` straight when its text lines lean by more than `minDegrees`.
PixPtr deskew(PixPtr pix, double minDegrees) {
  PixPtr binary = binarise(pix.get());
  if (!binary) return pix;
  l_float32 angle = 0, confidence = 0;
  if (pixFindSkew(binary.get(), &angle, &confidence) != 0 || confidence < 3 || std::abs(angle) < minDegrees) {
    return pix;
  }
  PixPtr turned(pixRotate(pix.get(), static_cast<l_float32>(angle * M_PI / 180), L_ROTATE_AREA_MAP,
                          L_BRING_IN_WHITE, 0, 0));
  return turned ? std::move(turned) : std::move(pix);
}

// The mean confidence of the lines that carry any character, or 0 for none.
float meanConfidence(const std::vector<RecognizedLine>& lines) {
  float sum = 0;
  int count = 0;
  for (const auto& line : lines) {
    if (!line.best || line.best->text.find_first_not_of(" \t\n") == std::string::npos) continue;
    sum += line.best->confidence;
    ++count;
  }
  return count == 0 ? 0 : sum / static_cast<float>(count);
}

bool hasText(const std::vector<RecognizedLine>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const RecognizedLine& line) {
    return line.best && line.best->text.find_first_not_of(" \t\n") != std::string::npos;
  });
}

// The models one engine reads: the folder, and the languages as Tesseract joins them.
struct ModelChoice {
  std::filesystem::path folder;
  std::string languages;  // "deu+eng"
};

bool holdsModel(const std::filesystem::path& folder, const std::string& code) {
  std::error_code error;
  return !folder.empty() && std::filesystem::is_regular_file(folder / (code + ".traineddata"), error);
}

// The recognition languages of the models in `folders` (not the page layout model "osd", nor
// "equ", which reads formulas only), sorted and each once.
std::vector<std::string> installedLanguages(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> codes;
  for (const auto& folder : folders) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const auto name = it->path().filename().string();
      constexpr std::string_view kSuffix = ".traineddata";
      if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
      const std::string code = name.substr(0, name.size() - kSuffix.size());
      if (code != "osd" && code != "equ" && isModelCode(code) && holdsModel(folder, code)) codes.push_back(code);
    }
  }
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

// A folder of our own, mode 700, removed with its links when the recognizer goes.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }

  // The folder, made on first use in the first of $XDG_RUNTIME_DIR, $TMPDIR and /tmp where it
  // can be made; empty when it can be made nowhere.
  const std::filesystem::path& path() {
    if (!path_.empty()) return path_;
    for (const char* base : std::initializer_list<const char*>{std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR"), "/tmp"}) {
      if (base == nullptr || *base == '\0') continue;
      std::string name = std::string(base) + "/vondrel-ocr-models-XXXXXX";
      if (mkdtemp(name.data()) != nullptr) {
        path_ = name;
        break;
      }
    }
    return path_;
  }

 private:
  std::filesystem::path path_;
};

class TesseractRecognizer final : public TextRecognizer {
 public:
  explicit TesseractRecognizer(const TesseractSettings& settings) : settings_(settings) {}

  std::string_view engine() const override { return "Tesseract"; }

  std::expected<std::vector<RecognizedLine>, RecognitionFailure> recognize(
      const std::filesystem::path& image, const RecognitionRequest& request) override {
    // Opened without blocking and refused unless regular, so a FIFO or a device never stalls.
    auto bytes = files::readFile(image, files::ReadOptions{.maxBytes = settings_.maxFileBytes});
    if (!bytes) return std::unexpected(RecognitionFailure(TextRecognizerError::imageInvalid, readReason(bytes.error())));
    if (bytes->empty()) return std::unexpected(RecognitionFailure(TextRecognizerError::imageInvalid, "not an image"));
    StandardErrorHold hold;
    return recognizeHeld(*bytes, request);
  }

  std::expected<void, RecognitionFailure> prepare(const RecognitionRequest& request) override {
    StandardErrorHold hold;
    auto engine = engineFor(request);
    if (!engine) return std::unexpected(engine.error());
    return {};
  }

 private:
  // Why a file could not be read, in the words of the package's messages.
  std::string readReason(const files::FileError& error) const {
    switch (error.code) {
      case EINVAL: return "not a regular file";
      case ENOENT: return "no such file";
      case EACCES: return "not readable";
      case EFBIG: return "larger than " + std::to_string(settings_.maxFileBytes >> 20) + " MiB";
      case EISDIR: return "not a regular file";
      default: return "cannot be read";
    }
  }

  std::string overBudget() const {
    return "larger than " + std::to_string(settings_.maxPixels / 1'000'000) + " megapixels";
  }

  // The folders models come from, in order of preference.
  std::vector<std::filesystem::path> modelFolders() const {
    if (settings_.modelFolder) return {*settings_.modelFolder};
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != '\0') return {prefix};
    std::vector<std::filesystem::path> folders;
    if (auto bundled = bundledModelFolder()) folders.push_back(*bundled);
    folders.push_back(settings_.systemModelFolder);
    return folders;
  }

  // Where the engine finds `codes`: the one folder that holds them all when the first folder
  // holding each is the same, else links to each in our private folder.
  std::expected<ModelChoice, RecognitionFailure> chooseModels(const std::vector<std::string>& codes) {
    const auto folders = modelFolders();
    ModelChoice choice;
    std::vector<std::filesystem::path> sources;
    std::vector<std::string> missing;
    for (const auto& code : codes) {
      if (!choice.languages.empty()) choice.languages += '+';
      choice.languages += code;
      auto folder = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return isModelCode(code) && holdsModel(f, code); });
      if (folder == folders.end()) {
        missing.push_back(code);
        continue;
      }
      sources.push_back(*folder);
    }
    if (!missing.empty()) {
      auto installed = installedLanguages(folders);
      std::string reason = "no model for ";
      for (std::size_t i = 0; i < missing.size(); ++i) reason += (i > 0 ? ", " : "") + missing[i];
      reason += "; installed:";
      for (std::size_t i = 0; i < installed.size(); ++i) reason += (i > 0 ? ", " : " ") + installed[i];
      if (installed.empty()) reason += " none";
      return std::unexpected(RecognitionFailure(TextRecognizerError::languageUnavailable, std::move(reason),
                                                std::move(installed)));
    }
    if (std::all_of(sources.begin(), sources.end(), [&](const auto& f) { return f == sources.front(); })) {
      choice.folder = sources.front();
      return choice;
    }
    const auto& links = links_.path();
    if (links.empty()) return std::unexpected(RecognitionFailure(TextRecognizerError::recognitionFailed, "no private folder for the models"));
    for (std::size_t i = 0; i < codes.size(); ++i) {
      const auto link = links / (codes[i] + ".traineddata");
      const auto target = std::filesystem::absolute(sources[i] / (codes[i] + ".traineddata"));
      std::error_code error;
      if (std::filesystem::is_symlink(link, error) && std::filesystem::read_symlink(link, error) == target) continue;
      std::filesystem::remove(link, error);
      std::filesystem::create_symlink(target, link, error);
      if (error) return std::unexpected(RecognitionFailure(TextRecognizerError::recognitionFailed, "cannot link the models"));
    }
    choice.folder = links;
    return choice;
  }

  // The engine for `request`, initialised on first use and again only when the languages or
  // the correction change.
  std::expected<tesseract::TessBaseAPI*, RecognitionFailure> engineFor(const RecognitionRequest& request) {
    std::vector<std::string> codes = request.engineLanguages;
    if (codes.empty()) {
      std::string joined = tesseractLanguages(request.languages);
      for (std::size_t begin = 0; begin < joined.size();) {
        const std::size_t end = std::min(joined.find('+', begin), joined.size());
        codes.push_back(joined.substr(begin, end - begin));
        begin = end + 1;
      }
    }
    if (codes.empty()) codes = {"eng"};
    auto models = chooseModels(codes);
    if (!models) return std::unexpected(models.error());
    const std::string key = models->folder.string() + "\n" + models->languages + (request.languageCorrection ? "+dict" : "");
    if (api_ && key == key_) return api_.get();
    api_.reset();
    std::vector<std::string> names, values;
    if (!request.languageCorrection) {
      names = {"load_system_dawg", "load_freq_dawg"};
      values = {"0", "0"};
    }
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    const std::string folder = models->folder.string();
    if (api->Init(folder.c_str(), models->languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values,
                  false) != 0) {
      return std::unexpected(RecognitionFailure(TextRecognizerError::recognitionFailed, "the engine cannot load its models"));
    }
    api_ = std::move(api);
    key_ = key;
    return api_.get();
  }

  std::expected<std::vector<RecognizedLine>, RecognitionFailure> recognizeHeld(
      const std::string& bytes, const RecognitionRequest& request) {
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // The header alone tells the size (every frame's, for a GIF), so an image that would not fit
    // the budget is never decoded.
    const auto extent = image_reading::extent(data);
    if (!extent || extent->width <= 0 || extent->height <= 0) {
      return std::unexpected(RecognitionFailure(TextRecognizerError::imageInvalid, "not an image"));
    }
    if (extent->width * extent->height > settings_.maxPixels || extent->decodedPixels > settings_.maxPixels) {
      return std::unexpected(RecognitionFailure(TextRecognizerError::imageInvalid, overBudget()));
    }
    // The format comes from the content, never from the name.
    PixPtr decoded(image_reading::decode(data, settings_.maxPixels));
    if (!decoded || pixGetWidth(decoded.get()) <= 0 || pixGetHeight(decoded.get()) <= 0) {
      return std::unexpected(RecognitionFailure(TextRecognizerError::imageInvalid, "not an image"));
    }
    if (static_cast<std::int64_t>(pixGetWidth(decoded.get())) * pixGetHeight(decoded.get()) > settings_.maxPixels) {
      return std::unexpected(RecognitionFailure(TextRecognizerError::imageInvalid, overBudget()));
    }
    PixPtr pix = preparePicture(std::move(decoded), settings_);
    if (!pix) return std::unexpected(RecognitionFailure(TextRecognizerError::imageInvalid, "not an image"));
    if (settings_.denoise) {
      PixPtr gray(pixConvertTo8(pix.get(), 0));
      PixPtr smooth(gray ? pixMedianFilter(gray.get(), 1, 1) : nullptr);
      if (smooth) pix = std::move(smooth);
    }
    if (settings_.deskewAboveDegrees > 0) pix = deskew(std::move(pix), settings_.deskewAboveDegrees);
    if (settings_.removeRules) {
      removeRules(pix.get());
      removeDashRows(pix.get());
    }

    auto engine = engineFor(request);
    if (!engine) return std::unexpected(engine.error());
    tesseract::TessBaseAPI* api = *engine;
    api->SetVariable("tessedit_do_invert", settings_.retryLinesInverted ? "1" : "0");
    api->SetVariable("thresholding_method", std::to_string(settings_.thresholdingMethod).c_str());

    auto pass = readPage(*api, std::move(pix));
    if (pass && settings_.normalizeBackgroundBelowConfidence > 0 &&
        meanConfidence(pass->lines) < settings_.normalizeBackgroundBelowConfidence) {
      // Uneven light and noise (a photo) defeat one threshold for the whole image; a threshold
      // over the image with its background levelled out keeps the strokes.
      PixPtr gray(pixConvertTo8(pass->original.get(), 0));
      PixPtr levelled(gray ? pixOtsuThreshOnBackgroundNorm(gray.get(), nullptr, 10, 15, 100, 50, 255, 2, 2, 0.1f,
                                                           nullptr)
                           : nullptr);
      if (levelled) {
        auto second = readPage(*api, std::move(levelled));
        if (!second) return std::unexpected(second.error());
        if (meanConfidence(second->lines) > meanConfidence(pass->lines)) pass = std::move(second);
      }
    }
    if (!pass) return std::unexpected(pass.error());
    if (settings_.readUnreadRegions) {
      auto extra = readUnreadRegions(*api, pass->recognized.get(), pass->lines, pass->width, pass->height);
      if (!extra) return std::unexpected(extra.error());
      for (auto& line : *extra) {
        if (!readAlready(line, pass->lines)) pass->lines.push_back(std::move(line));
      }
    }
    api->Clear();
    return std::move(pass->lines);
  }

  // One reading of a whole page: the lines, and the image they were read from.
  struct Page {
    std::vector<RecognizedLine> lines;
    PixPtr original;    // the page as given
    PixPtr recognized;  // what the engine read: the page, or the page upscaled
    double width = 0, height = 0;  // of `recognized`, in pixels
  };

  // Reads `pix` in the chosen page segmentation mode, upscaled when its text is small, and again
  // in the retry mode when that finds no text line.
  std::expected<Page, RecognitionFailure> readPage(tesseract::TessBaseAPI& api, PixPtr pix) {
    Page page;
    api.SetPageSegMode(static_cast<tesseract::PageSegMode>(settings_.pageSegmentationMode));
    api.SetImage(pix.get());
    const double width = pixGetWidth(pix.get()), height = pixGetHeight(pix.get());
    const double factor = settings_.upscaleFactor;
    if (settings_.upscaleBelowLineHeight > 0 &&
        width * height * factor * factor <= static_cast<double>(settings_.maxPixels)) {
      const int lineHeight = medianLineHeight(api);
      if (lineHeight > 0 && lineHeight < settings_.upscaleBelowLineHeight) {
        page.recognized.reset(pixScale(pix.get(), static_cast<l_float32>(factor), static_cast<l_float32>(factor)));
        if (!page.recognized) return std::unexpected(TextRecognizerError::recognitionFailed);
        api.SetImage(page.recognized.get());
      }
    }
    page.original = std::move(pix);
    if (!page.recognized) page.recognized.reset(pixClone(page.original.get()));
    page.width = pixGetWidth(page.recognized.get());
    page.height = pixGetHeight(page.recognized.get());
    auto lines = recognizeLines(api, page.width, page.height);
    if (lines && !hasText(*lines) && settings_.retryPageSegmentationMode > 0) {
      api.SetPageSegMode(static_cast<tesseract::PageSegMode>(settings_.retryPageSegmentationMode));
      api.SetImage(page.recognized.get());
      lines = recognizeLines(api, page.width, page.height);
    }
    if (!lines) return std::unexpected(lines.error());
    page.lines = std::move(*lines);
    return page;
  }

  // Recognizes, one line at a time, the clusters of ink that no line of `lines` covers and that
  // have the size of text, and gives the lines read there with enough confidence.
  std::expected<std::vector<RecognizedLine>, RecognitionFailure> readUnreadRegions(
      tesseract::TessBaseAPI& api, Pix* pix, const std::vector<RecognizedLine>& lines, double width, double height) {
    std::vector<RecognizedLine> found;
    PixPtr binary = binarise(pix);
    if (!binary) return found;
    const l_int32 w = pixGetWidth(binary.get()), h = pixGetHeight(binary.get());
    for (const auto& line : lines) {
      // Back to pixels, top-left origin, with a margin for the strokes at the box's edge.
      const int left = static_cast<int>(line.box.minX * width) - 3;
      const int top = static_cast<int>((1 - line.box.minY - line.box.height) * height) - 3;
      Box* covered = boxCreate(left, top, static_cast<int>(line.box.width * width) + 6,
                               static_cast<int>(line.box.height * height) + 6);
      pixClearInRect(binary.get(), covered);
      boxDestroy(&covered);
    }
    // Letters of one word or line merge into one cluster; clusters smaller than a letter are noise.
    constexpr int kMinStroke = 6;
    PixPtr clusters(pixCloseBrick(nullptr, binary.get(), 15, 3));
    if (!clusters) return found;
    Boxa* boxes = pixConnComp(clusters.get(), nullptr, 8);
    if (!boxes) return found;
    constexpr int kMaxRegions = 16, kMaxAspect = 25;
    const l_int32 count = boxaGetCount(boxes);
    api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    api.SetImage(pix);
    for (l_int32 i = 0; i < count && i < kMaxRegions; ++i) {
      l_int32 x, y, bw, bh;
      if (boxaGetBoxGeometry(boxes, i, &x, &y, &bw, &bh) != 0) continue;
      // A cluster far longer than tall is a separator row, not a line that layout analysis missed.
      if (bh < kMinStroke || bh > h / 2 + 1 || bw < kMinStroke || bw > kMaxAspect * bh) continue;
      // Half a line height of background around the line: with less, the engine misreads it.
      const int margin = std::max(4, bh / 2);
      const int left = std::max(0, x - margin), top = std::max(0, y - margin);
      api.SetRectangle(left, top, std::min(w, x + bw + margin) - left, std::min(h, y + bh + margin) - top);
      auto read = recognizeLines(api, width, height);
      if (!read) {
        boxaDestroy(&boxes);
        return std::unexpected(read.error());
      }
      for (auto& line : *read) {
        if (line.best && line.best->confidence >= settings_.unreadRegionMinConfidence) found.push_back(std::move(line));
      }
    }
    boxaDestroy(&boxes);
    return found;
  }

  // Recognizes the image set on `api`, whose size in pixels is `width` x `height`.
  std::expected<std::vector<RecognizedLine>, RecognitionFailure> recognizeLines(tesseract::TessBaseAPI& api,
                                                                                 double width, double height) {
    if (api.Recognize(nullptr) != 0) return std::unexpected(TextRecognizerError::recognitionFailed);
    std::vector<RecognizedLine> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return lines;
    // Tesseract's pixel boxes have their origin at the top-left corner.
    auto box = [&](int left, int top, int right, int bottom) {
      return RecognizedBox{left / width, 1 - bottom / height, (right - left) / width, (bottom - top) / height};
    };
    do {
      if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
      int left, top, right, bottom;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
      RecognizedLine line{box(left, top, right, bottom), std::nullopt};
      if (std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE)); text) {
        std::string best(text.get());
        while (!best.empty() && best.back() == '\n') best.pop_back();
        line.best = TextCandidate{std::move(best), confidenceOf(*it, tesseract::RIL_TEXTLINE)};
      }
      auto segments = splitAtWideGaps(*it, bottom - top, settings_.splitAtGapOfLineHeights);
      if (segments.size() <= 1) {
        lines.push_back(std::move(line));
        continue;
      }
      for (auto& segment : segments) {
        lines.push_back(RecognizedLine{box(segment.left, segment.top, segment.right, segment.bottom),
                                       TextCandidate{std::move(segment.text), segment.confidence}});
      }
    } while (it->Next(tesseract::RIL_TEXTLINE));
    return lines;
  }

  TesseractSettings settings_;
  PrivateFolder links_;  // declared before the engine, so the engine goes first
  std::unique_ptr<tesseract::TessBaseAPI> api_;
  std::string key_;
};

}  // namespace

std::optional<std::filesystem::path> bundledModelFolder() {
  const auto data = program_info::dataDirectory();
  if (data.empty()) return std::nullopt;
  auto models = data / "tessdata";
  std::error_code error;
  if (!std::filesystem::is_directory(models, error)) return std::nullopt;
  return models;
}

std::unique_ptr<TextRecognizer> makeTesseractRecognizer(const TesseractSettings& settings) {
  return std::make_unique<TesseractRecognizer>(settings);
}

std::unique_ptr<TextRecognizer> TextRecognizer::platformDefault() { return makeTesseractRecognizer(); }

}  // namespace vondrel::platform
