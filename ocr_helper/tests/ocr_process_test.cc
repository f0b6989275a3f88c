// The helper as the application meets it: a process with one path argument, the result JSON on
// standard output, a failure code on standard error and the exit status; and how well it reads
// the fixture images, as character error rates in its reading order.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <fstream>
#include <map>

#include "common/files.h"
#include "ocr_helper/testing/error_rate.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;

const fs::path kFixtures = VONDREL_OCR_FIXTURES_DIR;

ProcessResult ocr(std::vector<std::string> arguments, testing::ProcessOptions options = {}) {
  arguments.insert(arguments.begin(), VONDREL_VONDREL_NATIVE_OCR_PATH);
  // One thread per process, so that tests running side by side do not oversubscribe the cores.
  options.environment.insert(options.environment.begin(), {"OMP_THREAD_LIMIT", "1"});
  return testing::runProcess(arguments, options);
}

void expectFailure(const ProcessResult& result, const std::string& code, const std::string& what) {
  EXPECT_EQ(result.exitStatus, 2) << what;
  EXPECT_EQ(result.out, "") << what;
  EXPECT_EQ(result.err, code + "\n") << what;
}

struct Box {
  std::int64_t id;
  std::string text;
  double confidence, x, y, width, height;
};

struct Parsed {
  std::string engine, text;
  std::vector<Box> boxes;
  double averageConfidence = -1;
};

Parsed parse(const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(json);
  Parsed parsed;
  parsed.engine = std::string(std::string_view(root["engine"]));
  parsed.text = std::string(std::string_view(root["text"]));
  parsed.averageConfidence = double(root["averageConfidence"]);
  for (simdjson::dom::element box : simdjson::dom::array(root["boxes"])) {
    parsed.boxes.push_back(Box{int64_t(box["id"]), std::string(std::string_view(box["text"])),
                               double(box["confidence"]), double(box["x"]), double(box["y"]),
                               double(box["width"]), double(box["height"])});
  }
  return parsed;
}

TEST(OcrProcessTest, WrongArgumentCountFailsBeforeAnyFileIsOpened) {
  const std::string image = (kFixtures / "umlauts.png").string();
  expectFailure(ocr({}), "NATIVE_OCR_INPUT_INVALID", "no argument");
  expectFailure(ocr({image, image}), "NATIVE_OCR_INPUT_INVALID", "two images");
  // A data folder the recognizer could not even start with: the argument check comes first.
  testing::ProcessOptions options;
  options.environment = {{"TESSDATA_PREFIX", "/nonexistent"}};
  expectFailure(ocr({"missing.png", "x"}, options), "NATIVE_OCR_INPUT_INVALID", "two missing");
}

TEST(OcrProcessTest, FilesThatAreNoImageFailWithImageInvalid) {
  testing::TempDir dir;
  ASSERT_TRUE(files::replaceFile(dir / "notes.txt", "Milch und Brot\n"));
  ASSERT_TRUE(files::replaceFile(dir / "empty.png", ""));
  auto png = files::readFile(kFixtures / "umlauts.png");
  ASSERT_TRUE(png);
  ASSERT_TRUE(files::replaceFile(dir / "truncated.png", png->substr(0, png->size() / 2)));
  ASSERT_TRUE(files::replaceFile(dir / "header-only.png", png->substr(0, 33)));
  fs::create_directory(dir / "folder.png");
  for (const char* name : {"notes.txt", "empty.png", "truncated.png", "header-only.png", "missing.png", "folder.png"}) {
    expectFailure(ocr({(dir / name).string()}), "NATIVE_OCR_IMAGE_INVALID", name);
  }
}

TEST(OcrProcessTest, ARecognizerThatCannotStartFailsWithItsCodeOnly) {
  testing::TempDir emptyModels;
  testing::ProcessOptions options;
  options.environment = {{"TESSDATA_PREFIX", emptyModels.path().string()}};
  expectFailure(ocr({(kFixtures / "umlauts.png").string()}, options), "NATIVE_OCR_FAILED", "no models");
}

TEST(OcrProcessTest, BlankImageGivesTheEmptyResultWithoutALineFeed) {
  auto result = ocr({(kFixtures / "blank.png").string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, R"({"engine":"Tesseract","text":"","boxes":[],"averageConfidence":0})");
}

TEST(OcrProcessTest, AClosedOutputIsAFailure) {
  testing::ProcessOptions options;
  options.closeOutput = true;
  auto result = ocr({(kFixtures / "umlauts.png").string()}, options);
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.err, "NATIVE_OCR_OUTPUT_FAILED\n");
}

TEST(OcrProcessTest, ResultBoxesAreFractionsOfTheOriginalImageInReadingOrder) {
  // The 1x screenshot is upscaled before recognition and the 2x one is not; both describe the
  // same page, so their boxes must agree.
  auto small = ocr({(kFixtures / "note_1x.png").string()});
  auto large = ocr({(kFixtures / "note_2x.png").string()});
  ASSERT_EQ(small.exitStatus, 0) << small.err;
  ASSERT_EQ(large.exitStatus, 0) << large.err;
  EXPECT_EQ(small.err, "");
  EXPECT_NE(small.out.back(), '\n');
  const auto a = parse(small.out);
  const auto b = parse(large.out);
  EXPECT_EQ(a.engine, "Tesseract");
  ASSERT_EQ(a.boxes.size(), 5u);
  ASSERT_EQ(b.boxes.size(), 5u);
  double sum = 0;
  for (std::size_t i = 0; i < a.boxes.size(); ++i) {
    const Box& box = a.boxes[i];
    EXPECT_EQ(box.id, static_cast<std::int64_t>(i + 1));
    EXPECT_GT(box.confidence, 0.5);
    EXPECT_LE(box.confidence, 1);
    EXPECT_GE(box.x, 0);
    EXPECT_LE(box.x + box.width, 1);
    if (i > 0) {
      EXPECT_GT(box.y, a.boxes[i - 1].y + a.boxes[i - 1].height / 2);
    }
    EXPECT_NEAR(box.x, b.boxes[i].x, 0.01) << i;
    EXPECT_NEAR(box.y, b.boxes[i].y, 0.01) << i;
    EXPECT_NEAR(box.width, b.boxes[i].width, 0.02) << i;
    EXPECT_NEAR(box.height, b.boxes[i].height, 0.02) << i;
    sum += static_cast<double>(static_cast<float>(box.confidence));
  }
  EXPECT_DOUBLE_EQ(a.averageConfidence, sum / 5);
  // The title "Einkaufsliste für Samstag" is drawn 16 px from the left and about 19 px from the top.
  EXPECT_NEAR(a.boxes[0].x, 16.0 / 420, 0.01);
  EXPECT_NEAR(a.boxes[0].y, 19.0 / 170, 0.02);
}

TEST(OcrProcessTest, SideBySideColumnsBecomeBoxesOfTheirOwn) {
  auto result = ocr({(kFixtures / "two_columns.png").string()});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto parsed = parse(result.out);
  ASSERT_EQ(parsed.boxes.size(), 6u) << parsed.text;
  for (std::size_t i = 0; i < 6; ++i) {
    const bool right = i % 2 == 1;
    EXPECT_EQ(parsed.boxes[i].x > 0.5, right) << parsed.boxes[i].text;
    EXPECT_LT(parsed.boxes[i].x + parsed.boxes[i].width, right ? 1.0 : 0.5) << parsed.boxes[i].text;
  }
  EXPECT_EQ(parsed.boxes[1].text, "Tuesday: groceries");
}

TEST(OcrProcessTest, FixturesAreReadWithinTheirMeasuredErrorRates) {
  // Measured rates plus headroom; a rate above its limit means recognition got worse.
  const std::map<std::string, double> limits = {
      {"blank", 0},           {"dark_mode", 0.03},  {"note_1x", 0.03},   {"note_2x", 0.03},
      {"photo", 0.03},        {"rotated_low_contrast", 0.03},           {"rules", 0.05},
      {"screenshot", 0.03},   {"small_ui", 0.04},   {"transparent", 0.03}, {"two_columns", 0.03},
      {"umlauts", 0.03},
  };
  const auto fixtures = testing::ocrFixtures(kFixtures);
  ASSERT_EQ(fixtures.size(), limits.size());
  for (const auto& fixture : fixtures) {
    auto result = ocr({fixture.image.string()});
    ASSERT_EQ(result.exitStatus, 0) << fixture.name << ": " << result.err;
    EXPECT_EQ(result.err, "") << fixture.name;
    const auto parsed = parse(result.out);
    const double rate = testing::characterErrorRate(fixture.truth, parsed.text);
    ASSERT_TRUE(limits.contains(fixture.name)) << fixture.name;
    EXPECT_LE(rate, limits.at(fixture.name)) << fixture.name << " read as:\n" << parsed.text;
  }
}

}  // namespace
}  // namespace vondrel
