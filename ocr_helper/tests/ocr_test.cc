// Everything above the recognizer, run in-process over a scripted recognizer: which lines stay,
// their reading order, the result and its JSON, and the failure codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "ocr_helper/ocr.h"
#include "platform/testing/scripted_recognizer.h"

namespace vondrel {
namespace {

using platform::RecognizedLine;
using platform::TextRecognizerError;
using platform::testing::ScriptedRecognizer;
using Ocr = VondrelNativeOcr;

// A line whose top edge lies `top` below the image's top, in the recognizer's bottom-left frame.
RecognizedLine line(std::string text, double left, double top, float confidence = 0.9f, double height = 0.04) {
  // The recognizer's y is the bottom edge measured upward. With top 0.1 and height 0.04 it is 1 -
  // 0.1 - 0.04 = 0.86. The width is fixed at 0.3.
  return RecognizedLine{{left, 1 - top - height, 0.3, height}, platform::TextCandidate{std::move(text), confidence}};
}

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file and closes `fd`. Each write end of the pipe must be closed before the
// call, or the read waits without end.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// Runs the helper's entry point in this process with pipes in place of its output streams. The
// pipes are read only after it returns, so what it writes must fit into the pipe's buffer; a
// larger result would block the write.
Run run(platform::TextRecognizer& recognizer, std::vector<std::string> arguments = {"vondrel-native-ocr", "a.png"}) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  Run result;
  result.status = Ocr::run(arguments, Ocr::Streams{.output = out[1], .error = err[1]}, recognizer);
  // The test holds the only known write ends, and drain() sees the end of the data once they are
  // closed.
  close(out[1]);
  close(err[1]);
  result.out = drain(out[0]);
  result.err = drain(err[0]);
  return result;
}

std::vector<std::string> texts(const std::vector<Ocr::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.candidate.text);
  return out;
}

// The two steps every result goes through before it is built: dropping lines without readable
// text, then sorting in place.
std::vector<std::string> ordered(const std::vector<RecognizedLine>& lines) {
  auto kept = Ocr::keepLines(lines);
  Ocr::sortIntoReadingOrder(kept);
  return texts(kept);
}

// The right box comes first in the input and shares its top with the left one, so the output order
// must come from the left edges. The average is (0.5 + 1) / 2 = 0.75, and a slash is written
// escaped.
TEST(OcrResultTest, WritesBoxesInReadingOrderWithTopLeftGeometryAndTheAverage) {
  // Recognizer box spanning y 0.70 to 0.75 from the bottom: 0.25 from the top, 0.05 high.
  ScriptedRecognizer recognizer({
      RecognizedLine{{0.5, 0.70, 0.25, 0.05}, platform::TextCandidate{"zweite / Zeile", 1.0f}},
      RecognizedLine{{0.125, 0.70, 0.25, 0.05}, platform::TextCandidate{"Größe", 0.5f}},
  });
  auto result = run(recognizer);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            R"({"engine":"Scripted","text":"Größe\nzweite \/ Zeile","boxes":[)"
            R"({"id":1,"text":"Größe","confidence":0.5,"x":0.125,"y":0.25,"width":0.25,"height":0.05},)"
            R"({"id":2,"text":"zweite \/ Zeile","confidence":1,"x":0.5,"y":0.25,"width":0.25,"height":0.05}],)"
            R"("averageConfidence":0.75})");
}

// 0.9f is not exactly 0.9. The box shows the shortest digits that give back the same float; the
// average is a double and shows the widened value in full.
TEST(OcrResultTest, ConfidenceIsWrittenInShortestSinglePrecisionAndAveragedInDouble) {
  ScriptedRecognizer recognizer({line("eins", 0.1, 0.1, 0.9f)});
  auto result = run(recognizer);
  EXPECT_NE(result.out.find(R"("confidence":0.9,)"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(R"("averageConfidence":0.8999999761581421})"), std::string::npos) << result.out;
}

// Covers both ways to lose a line: a text of dashes only, and a region without any candidate. An
// empty result is a success with status 0, not a failure.
TEST(OcrResultTest, NothingRecognizedGivesTheEmptyResult) {
  ScriptedRecognizer recognizer(std::vector<RecognizedLine>{line("----", 0.1, 0.1), RecognizedLine{{0, 0, 1, 1}, {}}});
  auto result = run(recognizer);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, R"({"engine":"Scripted","text":"","boxes":[],"averageConfidence":0})");
}

// The input order c, a, b differs from the order on the page, so ids handed out before sorting
// would show up here.
TEST(OcrResultTest, IdsCountFromOneInTheOrderOfTheText) {
  auto kept = Ocr::keepLines({line("c", 0.1, 0.5), line("a", 0.1, 0.1), line("b", 0.1, 0.3)});
  Ocr::sortIntoReadingOrder(kept);
  auto result = Ocr::buildResult("Scripted", kept);
  ASSERT_EQ(result.boxes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result.boxes[i].id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(result.boxes[i].text, std::string(1, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(result.text, "a\nb\nc");
}

// The test looks for at least one letter, mark or number and does not trim: "  Nr. 5 " keeps its
// spaces, while symbols such as a euro sign do not save a line.
TEST(OcrFilterTest, KeepsLinesWithALetterMarkOrNumberWholeAndDropsTheRest) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Nr. 5", true},
      {"  Nr. 5 ", true},
      {"Öl", true},
      {"٣", true},          // an Arabic-Indic digit is a number
      {"\u0301", true},     // a combining mark alone
      {"日本", true},
      {"----------", false},
      {"• • • • •", false},
      {"… — ✓ €", false},
      {"   ", false},
      {"", false},
      {"\xff\xfe", false},  // bytes that are no UTF-8 carry no character
  };
  for (const auto& [text, kept] : cases) {
    auto lines = Ocr::keepLines({line(text, 0.1, 0.1)});
    ASSERT_EQ(lines.size(), kept ? 1u : 0u) << text;
    if (kept) {
      EXPECT_EQ(lines[0].candidate.text, text);
    }
  }
  EXPECT_TRUE(Ocr::keepLines({RecognizedLine{{0, 0, 1, 1}, std::nullopt}}).empty());
}

// In the drifting case a opens a row at 0.100 and b at 0.108 joins it. c at 0.116 is 0.016 away
// from a and opens the next row, which d at 0.124 joins. Sorted by left edge, the rows read b, a
// and d, c. Measuring from the previous line would have put all four into one row.
TEST(OcrOrderTest, RowsGroupTopsWithinTolerance) {
  // 0.010 apart: one row, ordered by left edge.
  EXPECT_EQ(ordered({line("left", 0.1, 0.210), line("right", 0.6, 0.200)}),
            (std::vector<std::string>{"left", "right"}));
  // 0.020 apart: the higher first, whatever its left edge.
  EXPECT_EQ(ordered({line("left", 0.1, 0.220), line("right", 0.6, 0.200)}),
            (std::vector<std::string>{"right", "left"}));
  // Tops drifting by 0.008 steps: a row is measured from its first line, so it cannot chain on.
  EXPECT_EQ(ordered({line("a", 0.8, 0.100), line("b", 0.6, 0.108), line("c", 0.4, 0.116), line("d", 0.2, 0.124)}),
            (std::vector<std::string>{"b", "a", "d", "c"}));
}

// Rows compared pairwise by tolerance would depend on the input order; this guards against that
// with lines that tie on position, text or both.
TEST(OcrOrderTest, AnyInputOrderOfTheSameLinesGivesTheSameOutput) {
  std::vector<RecognizedLine> lines = {
      line("a", 0.1, 0.100, 0.9f), line("b", 0.5, 0.105, 0.9f), line("same", 0.3, 0.110, 0.4f),
      line("same", 0.3, 0.110, 0.8f), line("e", 0.3, 0.111, 0.8f), line("f", 0.2, 0.130, 0.7f),
  };
  // next_permutation stops after the last arrangement in sorted order, so it must start from the
  // ascending one to visit all 720.
  std::vector<int> order = {0, 1, 2, 3, 4, 5};
  std::optional<std::string> first;
  do {
    std::vector<RecognizedLine> shuffled;
    for (int i : order) shuffled.push_back(lines[static_cast<std::size_t>(i)]);
    auto kept = Ocr::keepLines(shuffled);
    Ocr::sortIntoReadingOrder(kept);
    auto json = Ocr::encode(Ocr::buildResult("Scripted", kept));
    ASSERT_TRUE(json);
    if (!first) first = json;
    ASSERT_EQ(*json, *first);
  } while (std::next_permutation(order.begin(), order.end()));
  auto kept = Ocr::keepLines(lines);
  Ocr::sortIntoReadingOrder(kept);
  // The row from 0.100 takes in everything up to 0.111 and leaves out f at 0.130. Three lines
  // share the left edge 0.3: there e comes before the two others, though its top is slightly
  // lower, and of the equal texts the less confident comes first.
  EXPECT_EQ(texts(kept), (std::vector<std::string>{"a", "e", "same", "same", "b", "f"}));
  EXPECT_EQ(kept[2].candidate.confidence, 0.4f);
}

// Languages are passed as locale tags in order of preference, and the path must reach the
// recognizer without being normalized, ".." included.
TEST(OcrRunTest, AsksForGermanThenEnglishWithThePathUnchanged) {
  ScriptedRecognizer recognizer(std::vector<RecognizedLine>{});
  run(recognizer, {"vondrel-native-ocr", "bilder/../Notiz 1.png"});
  ASSERT_EQ(recognizer.calls(), 1);
  EXPECT_EQ(recognizer.image(), "bilder/../Notiz 1.png");
  EXPECT_EQ(recognizer.request().languages, (std::vector<std::string>{"de-DE", "en-US"}));
  EXPECT_TRUE(recognizer.request().languageCorrection);
}

// `calls` tells where the failure arises: 0 means the arguments were refused before the recognizer
// was asked, 1 that it was asked and either failed or gave an unusable result.
TEST(OcrRunTest, FailuresWriteOnlyTheirCodeAndExitWithTwo) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    ScriptedRecognizer recognizer;
    std::vector<std::string> arguments;
    std::string code;
    int calls;
  };
  std::vector<Case> cases;
  cases.push_back({"no argument", ScriptedRecognizer(std::vector<RecognizedLine>{}), {"ocr"}, "NATIVE_OCR_INPUT_INVALID", 0});
  cases.push_back({"two arguments", ScriptedRecognizer(std::vector<RecognizedLine>{}), {"ocr", "a", "b"},
                   "NATIVE_OCR_INPUT_INVALID", 0});
  cases.push_back({"bad image", ScriptedRecognizer(TextRecognizerError::imageInvalid), {"ocr", "a"},
                   "NATIVE_OCR_IMAGE_INVALID", 1});
  cases.push_back({"recognizer error", ScriptedRecognizer(TextRecognizerError::recognitionFailed), {"ocr", "a"},
                   "NATIVE_OCR_FAILED", 1});
  // JSON has no form for NaN or infinity, so such a value fails the whole output. Nothing of the
  // result may have been written by then.
  cases.push_back({"non-finite confidence", ScriptedRecognizer({line("a", 0.1, 0.1, nan)}), {"ocr", "a"},
                   "NATIVE_OCR_OUTPUT_FAILED", 1});
  cases.push_back({"non-finite box", ScriptedRecognizer({line("a", std::numeric_limits<double>::infinity(), 0.1)}),
                   {"ocr", "a"}, "NATIVE_OCR_OUTPUT_FAILED", 1});
  for (auto& c : cases) {
    auto result = run(c.recognizer, c.arguments);
    EXPECT_EQ(result.status, 2) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, c.code + "\n") << c.name;
    EXPECT_EQ(c.recognizer.calls(), c.calls) << c.name;
  }
}

// Checks the parser alone. A warm-up yields an empty path, as does an explicitly empty one.
// Languages given as null count as absent, but an empty list is refused. Repeats are dropped at
// their later place: pol, chi_sim, pol, eng becomes pol, chi_sim, eng. Codes with a slash, dots or
// a plus sign are refused, and so is the list of 17.
TEST(OcrServeTest, RequestLinesGiveTheirPathAndLanguagesOrNothing) {
  using Languages = std::vector<std::string>;
  struct Case {
    std::string_view line;
    std::optional<std::string> path;  // none: the request is refused
    Languages languages;
  };
  const Case cases[] = {
      {R"({"path":"a.png"})", "a.png", {}},
      {R"( {"path":"Bilder\/Grüße.png","extra":[1]} )", "Bilder/Grüße.png", {}},
      {R"({"path":""})", "", {}},
      {R"({"path":"a.png","languages":["fra"]})", "a.png", {"fra"}},
      {R"({"path":"a.png","languages":["pol","chi_sim","pol","eng"]})", "a.png", {"pol", "chi_sim", "eng"}},
      {R"({"path":"a.png","languages":null})", "a.png", {}},
      {R"({"warmUp":true,"languages":["rus"]})", "", {"rus"}},
      {R"({"warmUp":false})", std::nullopt, {}},
      {R"({"path":"a.png","languages":[]})", std::nullopt, {}},
      {R"({"path":"a.png","languages":"fra"})", std::nullopt, {}},
      {R"({"path":"a.png","languages":["fra",5]})", std::nullopt, {}},
      {R"({"path":"a.png","languages":["..\/..\/etc\/x"]})", std::nullopt, {}},
      {R"({"path":"a.png","languages":["fr+deu"]})", std::nullopt, {}},
      {R"({"path":"a.png","languages":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q"]})",
       std::nullopt, {}},
      {R"({"path":"a\u0000b.png"})", std::nullopt, {}},
      {R"({"path":null})", std::nullopt, {}},
      {R"({"Path":"a.png"})", std::nullopt, {}},
      {R"("a.png")", std::nullopt, {}},
      {R"({"path":"a.png"} {})", std::nullopt, {}},
      {R"({"path":"a.png","path":"b.png"})", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto request = Ocr::parseRequest(c.line);
    // Has to be an assertion: the lines below read both values, which exist only when neither side
    // refused.
    ASSERT_EQ(request.has_value(), c.path.has_value()) << c.line;
    if (!request) {
      EXPECT_FALSE(request.error().empty()) << c.line;
      continue;
    }
    EXPECT_EQ(request->path, *c.path) << c.line;
    EXPECT_EQ(request->languages, c.languages) << c.line;
  }
}

// The requests are written and the pipe closed before the helper runs, so it finds the end of
// input instead of waiting. They are short enough for the pipe's buffer. The last one lacks its
// line feed and must be answered all the same.
TEST(OcrServeTest, OneRecognizerAnswersEveryRequestOnItsOwnLine) {
  ScriptedRecognizer recognizer({line("Nr. 5", 0.1, 0.1)});
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const std::string requests = "{\"path\":\"a.png\"}\nbad\n{\"path\":\"b.png\"}";
  ASSERT_EQ(write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  close(in[1]);
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  const int status = Ocr::run(std::vector<std::string>{"vondrel-native-ocr", "--serve"},
                              Ocr::Streams{.input = in[0], .output = out[1], .error = err[1]}, recognizer);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // y is 0.1 turned into the bottom-left frame by line() and back again; the rounding of those
  // subtractions leaves 0.09999999999999998.
  const std::string answer =
      R"({"engine":"Scripted","text":"Nr. 5","boxes":[{"id":1,"text":"Nr. 5","confidence":0.9,"x":0.1,"y":0.09999999999999998,"width":0.3,"height":0.04}],"averageConfidence":0.8999999761581421})";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(drain(out[0]), answer + "\n" + R"({"error":"NATIVE_OCR_INPUT_INVALID","reason":"a request is one JSON object on one line"})" + "\n" + answer + "\n");
  EXPECT_EQ(drain(err[0]), "");
  // The bad line is answered without asking the recognizer, so three requests make two calls.
  EXPECT_EQ(recognizer.calls(), 2);
  EXPECT_EQ(recognizer.image(), "b.png");
}

}  // namespace
}  // namespace vondrel
