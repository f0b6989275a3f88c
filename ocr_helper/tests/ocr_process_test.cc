// The helper as the application meets it: a process with one path argument, the result JSON on
// standard output, a failure code on standard error and the exit status, or a serving process
// with one request and one answer per line; which models it loads; and how well it reads the
// fixture images, as character edits in its reading order.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>

#include "common/files.h"
#include "ocr_helper/testing/error_rate.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;

const fs::path kFixtures = VONDREL_OCR_FIXTURES_DIR;

// Runs the built helper to its end and returns its streams and status. The program path goes in
// front, so callers pass only the arguments proper. `options` is taken by value, so the added
// variable stays out of the caller's copy.
ProcessResult ocr(std::vector<std::string> arguments, testing::ProcessOptions options = {}) {
  arguments.insert(arguments.begin(), VONDREL_VONDREL_NATIVE_OCR_PATH);
  // One thread per process, so that tests running side by side do not oversubscribe the cores.
  options.environment.insert(options.environment.begin(), {"OMP_THREAD_LIMIT", "1"});
  return testing::runProcess(arguments, options);
}

// Compares both streams whole, so partial JSON on standard output or a library's own message on
// standard error fails the check as surely as a wrong code. `what` labels the case in the report.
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

// Reads one result, either a one-shot output or one answer line of a serving helper. The simdjson
// conversions throw on a missing field or a wrong type, so an error answer passed here ends the
// test with an exception instead of yielding a half-filled result.
Parsed parse(const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(json);
  Parsed parsed;
  // The string views point into memory that `parser` owns, and it goes away on return; hence the
  // copies into std::string here and for each box.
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

// Both too few and too many arguments must give the same code. In the last case the files are
// missing as well, yet the answer must be the input code and not the image code.
TEST(OcrProcessTest, WrongArgumentCountFailsBeforeAnyFileIsOpened) {
  const std::string image = (kFixtures / "umlauts.png").string();
  expectFailure(ocr({}), "NATIVE_OCR_INPUT_INVALID", "no argument");
  expectFailure(ocr({image, image}), "NATIVE_OCR_INPUT_INVALID", "two images");
  // A data folder the recognizer could not even start with: the argument check comes first.
  testing::ProcessOptions options;
  options.environment = {{"TESSDATA_PREFIX", "/nonexistent"}};
  expectFailure(ocr({"missing.png", "x"}, options), "NATIVE_OCR_INPUT_INVALID", "two missing");
}

// Each entry is broken at a different stage: content that is no image, no bytes at all, a picture
// cut short, a missing name, and two directory entries that are no regular files. They must all
// end in the same code.
TEST(OcrProcessTest, FilesThatAreNoImageFailWithImageInvalid) {
  testing::TempDir dir;
  ASSERT_TRUE(files::replaceFile(dir / "notes.txt", "Milch und Brot\n"));
  ASSERT_TRUE(files::replaceFile(dir / "empty.png", ""));
  auto png = files::readFile(kFixtures / "umlauts.png");
  ASSERT_TRUE(png);
  // Half of the file keeps a valid header but loses the end of the data, so a check of the header
  // alone would let it pass.
  ASSERT_TRUE(files::replaceFile(dir / "truncated.png", png->substr(0, png->size() / 2)));
  // A PNG starts with an 8-byte signature, followed by the 25-byte IHDR chunk (4 length, 4 type,
  // 13 data, 4 checksum). The first 33 bytes thus announce a size and hold no pixel data.
  ASSERT_TRUE(files::replaceFile(dir / "header-only.png", png->substr(0, 33)));
  fs::create_directory(dir / "folder.png");
  // A FIFO nobody writes to would block a plain open for ever.
  ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  for (const char* name : {"notes.txt", "empty.png", "truncated.png", "header-only.png", "missing.png", "folder.png",
                           "fifo.png"}) {
    expectFailure(ocr({(dir / name).string()}), "NATIVE_OCR_IMAGE_INVALID", name);
  }
}

// The serving test further down sends the same file and expects the reason that goes with this
// code, a limit of 100 megapixels.
TEST(OcrProcessTest, ImagesOverThePixelBudgetAreRefusedBeforeDecoding) {
  // 17.6 KB on disk, 144 megapixels once decoded; refused from its header.
  expectFailure(ocr({(kFixtures / "oversized.png").string()}), "NATIVE_OCR_IMAGE_INVALID", "oversized.png");
}

// The image is good and the model folder exists but is empty, so the failure lies in starting the
// engine. The exact comparison of standard error also requires that the engine's own complaints
// about missing models stay out of it.
TEST(OcrProcessTest, ARecognizerThatCannotStartFailsWithItsCodeOnly) {
  testing::TempDir emptyModels;
  testing::ProcessOptions options;
  options.environment = {{"TESSDATA_PREFIX", emptyModels.path().string()}};
  expectFailure(ocr({(kFixtures / "umlauts.png").string()}, options), "NATIVE_OCR_FAILED", "no models");
}

// The output is compared byte for byte: an average of 0 rather than a division by zero boxes, and
// no line feed at the end. The serving mode adds that line feed as its separator.
TEST(OcrProcessTest, BlankImageGivesTheEmptyResultWithoutALineFeed) {
  auto result = ocr({(kFixtures / "blank.png").string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, R"({"engine":"Tesseract","text":"","boxes":[],"averageConfidence":0})");
}

// The image is one that reads well elsewhere in these tests, so the failure comes from writing the
// result. A helper that ignored the write error would exit with 0 and leave its caller with
// nothing.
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
  // The loop below indexes both results with the same counter, so the two counts have to be
  // settled first.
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
    // A box has to start below the middle of the one before it. This accepts neighbours that
    // overlap a little but rejects two boxes on the same row or in swapped order.
    if (i > 0) {
      EXPECT_GT(box.y, a.boxes[i - 1].y + a.boxes[i - 1].height / 2);
    }
    // The tolerances are fractions of the image too: 0.01 of a width of 420 px is 4.2 px. Width
    // and height get twice as much.
    EXPECT_NEAR(box.x, b.boxes[i].x, 0.01) << i;
    EXPECT_NEAR(box.y, b.boxes[i].y, 0.01) << i;
    EXPECT_NEAR(box.width, b.boxes[i].width, 0.02) << i;
    EXPECT_NEAR(box.height, b.boxes[i].height, 0.02) << i;
    // The JSON carries the shortest text of a single-precision value, while the average is built
    // from those values widened to double. Going through float restores the same summand: 0.9
    // becomes 0.8999999761581421.
    sum += static_cast<double>(static_cast<float>(box.confidence));
  }
  EXPECT_DOUBLE_EQ(a.averageConfidence, sum / 5);
  // The title "Einkaufsliste für Samstag" is drawn 16 px from the left and about 19 px from the top.
  EXPECT_NEAR(a.boxes[0].x, 16.0 / 420, 0.01);
  // Pixels over the size of the 1x image, 420 by 170: 16 / 420 is about 0.038 and 19 / 170 about
  // 0.112.
  EXPECT_NEAR(a.boxes[0].y, 19.0 / 170, 0.02);
}

// Reading order runs row by row, so three rows of two columns alternate: even indexes are left
// cells, odd ones right cells. Box 1 is therefore the right cell of the first row.
TEST(OcrProcessTest, SideBySideColumnsBecomeBoxesOfTheirOwn) {
  auto result = ocr({(kFixtures / "two_columns.png").string()});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto parsed = parse(result.out);
  ASSERT_EQ(parsed.boxes.size(), 6u) << parsed.text;
  for (std::size_t i = 0; i < 6; ++i) {
    const bool right = i % 2 == 1;
    EXPECT_EQ(parsed.boxes[i].x > 0.5, right) << parsed.boxes[i].text;
    // A left box must end before the middle of the page. A line read straight across both columns
    // would start on the left and end beyond 0.5.
    EXPECT_LT(parsed.boxes[i].x + parsed.boxes[i].width, right ? 1.0 : 0.5) << parsed.boxes[i].text;
  }
  EXPECT_EQ(parsed.boxes[1].text, "Tuesday: groceries");
}

// The answer lines of one serving helper to `requests`, one request per line.
std::vector<std::string> serve(const std::vector<std::string>& requests, testing::ProcessOptions options = {}) {
  // The line feed is added here, so a request must not contain one itself; it would count as two
  // requests and shift the answers that follow.
  for (const auto& request : requests) options.input += request + "\n";
  auto result = ocr({"--serve"}, options);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // Splits at line feeds and keeps empty lines. For "a\nb\n" it yields a and b and leaves `begin`
  // at 4, the size; for "a\nb" it yields a and leaves `begin` at 2 of 3, which the check after the
  // loop reports.
  for (std::size_t end; (end = result.out.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(result.out.substr(begin, end - begin));
  }
  EXPECT_EQ(begin, result.out.size()) << "an answer without its line feed";
  return lines;
}

// Builds the request for one image. Quotes and backslashes are escaped and other bytes are copied,
// so the path must hold no control characters, which JSON does not allow raw in a string.
std::string pathRequest(const fs::path& path) {
  std::string escaped;
  for (char c : path.string()) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"path":")" + escaped + R"("})";
}

// Sends the whole fixture set through one serving process, so the readings also depend on the
// engine keeping nothing from one image that harms the next.
TEST(OcrProcessTest, FixturesAreReadWithinTheirMeasuredErrorRates) {
  // Measured character edits plus headroom; more edits than the limit means recognition got worse.
  const std::map<std::string, std::size_t> limits = {
      {"blank", 0},           {"button", 0},             {"column_dashes", 0},      {"dark_mode", 1},          {"dash_rows", 1},          {"note_1x", 1},
      {"note_2x", 1},         {"photo", 1},              {"photo_note", 6},         {"rotated_low_contrast", 2},
      {"rules", 1},           {"ruled_table", 3},        {"ruled_table_open", 1},   {"screenshot", 1},
      {"short_beside_text", 1}, {"short_number_corner", 1}, {"short_number_right", 1}, {"short_word_bottom", 0},
      {"short_word_centre", 0}, {"small_ui", 3},        {"transparent", 1},        {"two_columns", 1},
      {"umlauts", 1},
  };
  const auto fixtures = testing::ocrFixtures(kFixtures);
  // A fixture added or removed without its limit fails here; a renamed one fails at the lookup in
  // the loop.
  ASSERT_EQ(fixtures.size(), limits.size());
  std::vector<std::string> requests;
  for (const auto& fixture : fixtures) requests.push_back(pathRequest(fixture.image));
  const auto answers = serve(requests);
  ASSERT_EQ(answers.size(), fixtures.size());
  // Answers carry no path, so they are matched to fixtures by position alone. This is why the
  // count is asserted first.
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    const auto& fixture = fixtures[i];
    const auto parsed = parse(answers[i]);
    ASSERT_TRUE(limits.contains(fixture.name)) << fixture.name;
    // The limit is an absolute number of edits, not a rate. With a limit of 1, one wrong character
    // passes in a short label as in a long page, and a second one fails.
    EXPECT_LE(testing::characterEdits(fixture.truth, parsed.text), limits.at(fixture.name))
        << fixture.name << " read as:\n" << parsed.text;
  }
}

// Mixes good and bad requests in one process and expects one answer for each, in order. The same
// good image stands first and last, which shows that the refusals in between leave the engine
// usable.
TEST(OcrProcessTest, ServeAnswersEveryLineInOrderAndABadRequestEndsNothing) {
  testing::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  const std::string image = pathRequest(kFixtures / "umlauts.png");
  // The one-shot output serves as the expected answer, so both modes must agree byte for byte
  // apart from the closing line feed.
  const auto oneShot = ocr({(kFixtures / "umlauts.png").string()});
  ASSERT_EQ(oneShot.exitStatus, 0);
  auto invalid = [](std::string reason) { return R"({"error":"NATIVE_OCR_INPUT_INVALID","reason":")" + reason + "\"}"; };
  auto imageInvalid = [](std::string reason) {
    return R"({"error":"NATIVE_OCR_IMAGE_INVALID","reason":")" + reason + "\"}";
  };
  const std::string notObject = invalid("a request is one JSON object on one line");
  const std::string noPath = invalid("a request needs the path of the image as a string");
  // Pairs of request and exact answer. An empty line is a request and gets its answer. The 70 KiB
  // of spaces are legal JSON whitespace before a valid request, so only the length can be the
  // reason to refuse it, and the rest of that line must not be taken for another request. An
  // unknown field beside a valid path is ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {image, oneShot.out},
      {"not json", notObject},
      {"", notObject},
      {R"(["umlauts.png"])", notObject},
      {R"({"path":5})", noPath},
      {R"({"file":"umlauts.png"})", noPath},
      {R"({"path":"umlauts.png\u0000.txt"})", invalid("a path holds no NUL character")},
      {std::string(70 * 1024, ' ') + image, invalid("a request longer than 64 KiB")},
      {pathRequest(dir / "missing.png"), imageInvalid("no such file")},
      {pathRequest(dir / "fifo.png"), imageInvalid("not a regular file")},
      {pathRequest(kFixtures / "oversized.png"), imageInvalid("larger than 100 megapixels")},
      {pathRequest(kFixtures / "blank.txt"), imageInvalid("not an image")},
      {R"({"path":")" + (kFixtures / "blank.png").string() + R"(","unknown":true})",
       R"({"engine":"Tesseract","text":"","boxes":[],"averageConfidence":0})"},
      {image, oneShot.out},
  };
  std::vector<std::string> requests;
  for (const auto& [request, answer] : cases) requests.push_back(request);
  const auto answers = serve(requests);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].second) << "request " << i;

  // The last request may end without a line feed; no input at all gives no answer.
  testing::ProcessOptions unterminated;
  // This goes through ocr() because serve() would add the line feed that has to be absent here.
  // The answer still ends with one.
  unterminated.input = image;
  auto last = ocr({"--serve"}, unterminated);
  EXPECT_EQ(last.exitStatus, 0);
  EXPECT_EQ(last.out, oneShot.out + "\n");
  auto none = ocr({"--serve"});
  EXPECT_EQ(none.exitStatus, 0);
  EXPECT_EQ(none.out, "");
}

// What Tesseract's command-line program reads on `image` with `languages`, its lines joined.
std::string commandLineText(const fs::path& image, const std::string& languages) {
  testing::ProcessOptions options;
  options.environment = {{"OMP_THREAD_LIMIT", "1"}, {"TESSDATA_PREFIX", std::nullopt}};
  auto result = testing::runProcess({"/usr/bin/tesseract", image.string(), "-", "-l", languages}, options);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  std::string joined;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    // Tesseract puts blank lines between blocks and a form feed after a page. Neither is part of
    // the text, and counting them would add edits to the command line's score and make the
    // comparison too lenient.
    if (line.find_first_not_of(" \f") == std::string::npos) continue;
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

// Extends a path request by a list of languages. For a.png with fra and deu the result is
// {"path":"a.png","languages":["fra","deu"]}. The codes are inserted without escaping.
std::string languagesRequest(const fs::path& image, const std::vector<std::string>& languages) {
  std::string request = pathRequest(image);
  // Drops the closing brace, so that the next field can follow; the return puts it back.
  request.pop_back();
  request += R"(,"languages":[)";
  for (std::size_t i = 0; i < languages.size(); ++i) request += (i > 0 ? ",\"" : "\"") + languages[i] + "\"";
  return request + "]}";
}

// Each answer is compared with what the command-line program makes of the same image and
// languages, rather than with a fixed limit, because the installed packs decide how well either
// can read.
TEST(OcrProcessTest, ServeReadsTheRequestedLanguagesFromDebiansPacks) {
  // French, Polish and Russian come from Debian's packs; German beside French from our own
  // models, through links in a private folder that goes with the process.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"fra", {"fra"}}, {"pol", {"pol"}}, {"rus", {"rus"}}, {"fra", {"fra", "deu"}},
  };
  testing::TempDir runtime;
  testing::ProcessOptions options;
  // A private runtime folder makes the last check possible: whatever the helper leaves there is
  // its own.
  options.environment = {{"XDG_RUNTIME_DIR", runtime.path().string()}, {"TESSDATA_PREFIX", std::nullopt}};
  std::vector<std::string> requests;
  for (const auto& [name, languages] : cases) requests.push_back(languagesRequest(kFixtures / "languages" / (name + ".png"), languages));
  // The default languages again after others: German and English as before; a warm-up answers
  // once the engine is ready.
  requests.push_back(pathRequest(kFixtures / "umlauts.png"));
  // A warm-up names no image, so its answer is the ready line, or an error when a language has no
  // model.
  requests.push_back(R"({"warmUp":true,"languages":["pol"]})");
  requests.push_back(R"({"warmUp":true,"languages":["xyz"]})");
  const auto answers = serve(requests, options);
  ASSERT_EQ(answers.size(), requests.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, languages] = cases[i];
    std::ifstream in(kFixtures / "languages" / (name + ".txt"));
    std::string truth((std::istreambuf_iterator<char>(in)), {});
    while (!truth.empty() && truth.back() == '\n') truth.pop_back();
    const auto read = parse(answers[i]).text;
    std::string joined;
    for (const auto& l : languages) joined += (joined.empty() ? "" : "+") + l;
    const auto cli = commandLineText(kFixtures / "languages" / (name + ".png"), joined);
    // The helper may do better than the command line but not worse. Both distances are taken to
    // the same truth, so a hard image raises both.
    EXPECT_LE(testing::characterEdits(truth, read), testing::characterEdits(truth, cli))
        << joined << " read as:\n" << read << "\ncommand line:\n" << cli;
  }
  // The answers after the language cases follow at cases.size(): the default languages, then the
  // two warm-ups. "Über" is 5 bytes long, since Ü takes two in UTF-8.
  EXPECT_EQ(parse(answers[cases.size()]).text.substr(0, 5), "Über");
  EXPECT_EQ(answers[cases.size() + 1], R"({"ready":true})");
  // rfind with position 0 can match only at the start, so this tests the prefix. The list of
  // installed languages that follows varies with the machine.
  EXPECT_EQ(answers.back().rfind(R"({"error":"NATIVE_OCR_LANGUAGE_UNAVAILABLE","reason":"no model for xyz; installed: )", 0), 0u)
      << answers.back();
  // The helper has already exited when serve() returns, so anything still here was left behind.
  EXPECT_TRUE(fs::is_empty(runtime.path())) << "the private folder of links outlives the process";
}

// Two of the three languages are missing. The reason must name both in the order of the request
// and leave out deu, which is installed.
TEST(OcrProcessTest, AMissingLanguageIsNamedWithWhatIsInstalled) {
  const auto answers = serve({languagesRequest(kFixtures / "umlauts.png", {"deu", "xyz", "qqq"})});
  ASSERT_EQ(answers.size(), 1u);
  simdjson::dom::parser parser;
  simdjson::dom::element answer = parser.parse(answers[0]);
  EXPECT_EQ(std::string_view(answer["error"]), "NATIVE_OCR_LANGUAGE_UNAVAILABLE");
  const std::string reason = std::string(std::string_view(answer["reason"]));
  EXPECT_EQ(reason.rfind("no model for xyz, qqq; installed: ", 0), 0u) << reason;
  std::vector<std::string> installed;
  // The installed codes also come as an array, so a caller need not take the sentence in `reason`
  // apart.
  for (simdjson::dom::element code : simdjson::dom::array(answer["installed"])) installed.emplace_back(std::string_view(code));
  for (const char* code : {"deu", "eng", "fra", "pol", "rus"}) {
    EXPECT_NE(std::find(installed.begin(), installed.end(), code), installed.end()) << code;
  }
  EXPECT_EQ(std::find(installed.begin(), installed.end(), "osd"), installed.end()) << "osd reads no text";
  EXPECT_TRUE(std::is_sorted(installed.begin(), installed.end()));
}

// The counterpart of the one-shot test with a closed output: here the answer line cannot be
// written. Serving must end with the failure code instead of going on to the next request.
TEST(OcrProcessTest, ServeWithAClosedOutputFailsWithItsCode) {
  testing::ProcessOptions options;
  options.closeOutput = true;
  options.input = pathRequest(kFixtures / "blank.png") + "\n";
  auto result = ocr({"--serve"}, options);
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.err, "NATIVE_OCR_OUTPUT_FAILED\n");
}

TEST(OcrProcessTest, ModelsComeFromTheProgramsOwnTreeUnlessOverriddenOrMissing) {
  // A copy of the helper where an install puts it, beside models that cannot load: when the
  // helper picks them, the engine cannot start.
  struct Case {
    // Models are looked up from where the program stands, so the copy's place in the tree matters.
    const char* program;    // where the copy stands, relative to the tree
    bool broken;            // share/vondrel-notes/tessdata holds unloadable deu and eng
    bool override;          // TESSDATA_PREFIX names Debian's models
    int exitStatus;
  };
  // Row by row: broken models in the tree are picked and the start fails; the override wins over
  // the same broken models; without models in the tree the helper finds others and reads the
  // image.
  const Case cases[] = {
      {"libexec/vondrel-notes/vondrel-native-ocr", true, false, 2},
      {"libexec/vondrel-notes/vondrel-native-ocr", true, true, 0},
      {"libexec/vondrel-notes/vondrel-native-ocr", false, false, 0},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so the broken models of one do not reach the next.
    testing::TempDir tree;
    const fs::path program = tree / c.program;
    fs::create_directories(program.parent_path());
    fs::copy_file(VONDREL_VONDREL_NATIVE_OCR_PATH, program);
    if (c.broken) {
      const fs::path models = tree / "share/vondrel-notes/tessdata";
      fs::create_directories(models);
      ASSERT_TRUE(files::replaceFile(models / "deu.traineddata", "not a model"));
      ASSERT_TRUE(files::replaceFile(models / "eng.traineddata", "not a model"));
    }
    testing::ProcessOptions options;
    options.environment = {{"OMP_THREAD_LIMIT", "1"}, {"TESSDATA_PREFIX", std::nullopt}};
    // Appended after the entry without a value, so that this one is the last word on the variable.
    if (c.override) options.environment.push_back({"TESSDATA_PREFIX", "/usr/share/tesseract-ocr/5/tessdata"});
    // Starts the copy directly; ocr() would run the built helper at its own place and miss the
    // point of the tree.
    auto result = testing::runProcess({program.string(), (kFixtures / "umlauts.png").string()}, options);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << c.program << (c.broken ? " broken" : "") << result.err;
    if (c.exitStatus == 0) {
      EXPECT_EQ(parse(result.out).text.substr(0, 5), "Über") << c.program;
    }
  }
}

}  // namespace
}  // namespace vondrel
