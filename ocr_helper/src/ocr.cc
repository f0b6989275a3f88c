/*
 * Turns an image into JSON: the recognizer's lines are filtered, put into reading order, numbered
 * and encoded. A one-shot run does this once and reports a failure as a bare code, while the serve
 * loop cuts its input into lines, parses each as a request and turns failures into answers, so one
 * bad request does not end it. The loop keeps no state of its own between requests except unread
 * input; the recognizer is passed in by reference and shared by them.
 */
#include "ocr_helper/ocr.h"

#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/process_io.h"
#include "common/program.h"
#include "platform/text_recognizer_tesseract.h"

namespace vondrel {
namespace {

using Ocr = VondrelNativeOcr;

// Tops closer than this fraction of the image height count as one row.
constexpr double kRowTolerance = 0.012;

double topOf(const Ocr::Line& line) { return 1 - (line.box.minY + line.box.height); }

// Gives references into the line, not copies, so the key must not outlive it. The top is left out
// on purpose: within a row, small differences in height must not decide the order.
auto rowKey(const Ocr::Line& line) {
  return std::tie(line.box.minX, line.candidate.text, line.candidate.confidence, line.box.minY,
                  line.box.width, line.box.height);
}

int fail(const Ocr::Streams& streams, std::string_view code) { return program::reportFailure(streams.error, Ocr::failure, code); }

// There is no default case, so a compiler can warn about a new enumerator; a value without a case
// of its own falls through to the general failure code.
std::string_view codeOf(platform::TextRecognizerError error) {
  switch (error) {
    case platform::TextRecognizerError::imageInvalid: return Ocr::imageInvalid;
    case platform::TextRecognizerError::languageUnavailable: return Ocr::languageUnavailable;
    case platform::TextRecognizerError::recognitionFailed: break;
  }
  return Ocr::recognitionFailed;
}

// A failed request: its code, and for --serve the reason and the installed languages.
struct Failure {
  // A view of one of the constant codes, which live as long as the program.
  std::string_view code;
  std::string reason;
  // Reaches the output only together with the code for an unavailable language.
  std::vector<std::string> installed;
};

// The recognized, kept and ordered lines of `image` as JSON, or the failure.
std::expected<std::string, Failure> recognizeToJson(const std::filesystem::path& image,
                                                    const platform::RecognitionRequest& request,
                                                    platform::TextRecognizer& recognizer) {
  auto recognized = recognizer.recognize(image, request);
  if (!recognized) {
    auto& failure = recognized.error();
    return std::unexpected(Failure{codeOf(failure.error), std::move(failure.reason), std::move(failure.installed)});
  }
  std::vector<Ocr::Line> lines = Ocr::keepLines(*recognized);
  // Has to come before buildResult, which numbers the boxes and joins their texts in the order it
  // finds.
  Ocr::sortIntoReadingOrder(lines);
  auto json = Ocr::encode(Ocr::buildResult(recognizer.engine(), lines));
  if (!json) return std::unexpected(Failure{Ocr::outputFailed, "a number of the result is not finite", {}});
  return std::move(*json);
}

// An empty reason is left out, but an unavailable language gets its "installed" array even when
// that is empty, so a client can rely on the member.
std::string errorLine(const Failure& failure) {
  json::Writer w;
  w.beginObject();
  w.key("error").string(failure.code);
  if (!failure.reason.empty()) w.key("reason").string(failure.reason);
  if (failure.code == Ocr::languageUnavailable) {
    w.key("installed").beginArray();
    for (const auto& code : failure.installed) w.string(code);
    w.endArray();
  }
  w.endObject();
  return std::move(w).take();
}

std::string errorLine(std::string_view code, std::string reason) { return errorLine(Failure{code, std::move(reason), {}}); }

std::string languagesRule() {
  return "languages are an array of 1 to " + std::to_string(Ocr::maxLanguages) +
         " Tesseract language codes such as \"fra\" or \"chi_sim\"";
}

// 65536 / 1024 gives "64 KiB", so the text follows the limit when that changes.
std::string tooLong() { return "a request longer than " + std::to_string(Ocr::maxRequestBytes / 1024) + " KiB"; }

// Answers every line of `streams.input` until it ends.
int serve(const Ocr::Streams& streams, platform::TextRecognizer& recognizer) {
  // Input that has been read but not yet answered, at most one unfinished line between two rounds.
  std::string pending;
  bool overlong = false;  // inside a request that is too long, until its line feed
  char buffer[16 * 1024];
  // The line feed is appended first so that answer and line end go out together. False means the
  // output cannot be written, which ends the loop.
  auto reply = [&](std::string line) {
    line += '\n';
    return process_io::writeAll(streams.output, line).has_value();
  };
  for (;;) {
    const ssize_t n = ::read(streams.input, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of input; a read error other than an interruption is treated the same way.
    const bool ended = n <= 0;
    if (!ended) pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t begin = 0;
    // One read can bring several requests or only a piece of one, so this takes the finished lines
    // and leaves the rest for the next round.
    for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
      // Points into the pending text, which therefore must not change until the loop is done.
      const std::string_view line(pending.data() + begin, end - begin);
      // This is the tail of a request that was refused before its line feed arrived. It is dropped
      // without a second answer, and the next line counts as a new request.
      if (overlong) {
        overlong = false;
        continue;
      }
      // A finished line can still be too long: with 60 KiB pending, a read that brings 10 KiB and
      // then a line feed makes a line of 70 KiB.
      if (!reply(line.size() > Ocr::maxRequestBytes ? errorLine(Ocr::inputInvalid, tooLong())
                                                    : Ocr::answer(line, recognizer))) {
        return fail(streams, Ocr::outputFailed);
      }
    }
    pending.erase(0, begin);
    // Refusing an unfinished line here keeps memory bounded: the pending text never exceeds 64 KiB
    // plus one read of 16 KiB.
    if (pending.size() > Ocr::maxRequestBytes) {
      // A line of 200 KiB passes the limit more than once, and the flag makes sure that it is
      // answered only the first time.
      if (!overlong && !reply(errorLine(Ocr::inputInvalid, tooLong()))) return fail(streams, Ocr::outputFailed);
      // The rest of that line is answered already; its line feed only ends it.
      overlong = true;
      pending.clear();
    }
    if (ended) {
      // The last request may lack its line feed and is answered all the same, unless it is the
      // rest of one already refused.
      if (!pending.empty() && !overlong && !reply(Ocr::answer(pending, recognizer))) {
        return fail(streams, Ocr::outputFailed);
      }
      return Ocr::success;
    }
  }
}

}  // namespace

std::expected<Ocr::ServeRequest, std::string> Ocr::parseRequest(std::string_view line) {
  // The positions are the indexes the callback below receives, so changing the order here means
  // changing the callback too.
  static constexpr json::Names<3> members{{"path", "languages", "warmUp"}};
  ServeRequest request;
  std::optional<std::vector<std::string>> languages;
  bool warmUp = false;  // a boolean when present
  std::optional<std::string> path;
  const auto read = json::DocumentReader::forThisThread().read(line, [&](json::Object object) {
    return json::members(object, json::Path{}, members, 0, [&](std::size_t index, json::Value& value, const json::Path& at) {
      return index == 0 ? json::read(value, at, path) : index == 1 ? json::read(value, at, languages)
                                                                   : json::read(value, at, warmUp);
    });
  });
  if (!read) {
    const auto& error = read.error();
    // An error without a member concerns the line as a whole.
    if (error.member.empty()) return std::unexpected("a request is one JSON object on one line");
    if (error.member == "path") return std::unexpected("a request needs the path of the image as a string");
    // Compared by prefix because the error may lie in an element of the array, not in the array
    // itself.
    if (error.member.starts_with("languages")) return std::unexpected(languagesRule());
    return std::unexpected(error.describe());
  }
  request.warmUp = warmUp;
  // With "warmUp" true a path is ignored, even one with a NUL; with false the request needs a path
  // like any other.
  if (!request.warmUp) {
    if (!path) return std::unexpected("a request needs the path of the image as a string");
    // The system's file calls end a path at its first NUL, which would name another file.
    if (path->find('\0') != std::string::npos) return std::unexpected("a path holds no NUL character");
    request.path = std::move(*path);
  }
  if (languages) {
    // Counted before repeats are dropped, so 17 entries are refused even if they name a single
    // language.
    if (languages->empty() || languages->size() > maxLanguages) return std::unexpected(languagesRule());
    for (auto& code : *languages) {
      if (!platform::isModelCode(code)) return std::unexpected(languagesRule());
      // The first mention keeps its place: fra, deu, fra becomes fra, deu. A linear search is
      // enough for at most 16 codes.
      if (std::find(request.languages.begin(), request.languages.end(), code) == request.languages.end()) {
        request.languages.push_back(std::move(code));
      }
    }
  }
  return request;
}

std::string Ocr::answer(std::string_view line, platform::TextRecognizer& recognizer) {
  auto parsed = parseRequest(line);
  if (!parsed) return errorLine(inputInvalid, std::move(parsed.error()));
  platform::RecognitionRequest wanted = request();
  // Stays empty when the request names no languages, which leaves the standard request as it is.
  wanted.engineLanguages = std::move(parsed->languages);
  if (parsed->warmUp) {
    // Prepared with the same settings a later recognition would use, so the languages given here
    // are the ones made ready.
    auto ready = recognizer.prepare(wanted);
    if (!ready) {
      auto& failure = ready.error();
      return errorLine(Failure{codeOf(failure.error), std::move(failure.reason), std::move(failure.installed)});
    }
    return R"({"ready":true})";
  }
  auto json = recognizeToJson(parsed->path, wanted, recognizer);
  return json ? std::move(*json) : errorLine(json.error());
}

platform::RecognitionRequest Ocr::request() {
  return platform::RecognitionRequest{.languages = {"de-DE", "en-US"}, .engineLanguages = {}, .languageCorrection = true};
}

// Decodes the UTF-8 text one code point at a time and stops at the first match. A lone bullet or
// dash gives false, while "• a" gives true because of its letter.
bool Ocr::carriesText(std::string_view text) {
  constexpr std::uint32_t wanted = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c;
    // Moves the offset past what it has read and gives a negative value for malformed bytes, which
    // are skipped without ending the scan.
    U8_NEXT(bytes, offset, length, c);
    if (c >= 0 && (U_GET_GC_MASK(c) & wanted) != 0) return true;
  }
  return false;
}

std::vector<Ocr::Line> Ocr::keepLines(const std::vector<platform::RecognizedLine>& lines) {
  std::vector<Line> kept;
  for (const auto& line : lines) {
    // The candidate is optional, so its presence is tested before its text.
    if (line.best && carriesText(line.best->text)) kept.push_back(Line{line.box, *line.best});
  }
  return kept;
}

// Works in two passes: the first puts the lines from top to bottom so that rows can be cut off one
// after another, the second orders each row from left to right.
void Ocr::sortIntoReadingOrder(std::vector<Line>& lines) {
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    // Equal tops are decided by the rest of the key, so the input order has no influence on the
    // result.
    return std::tuple(topOf(a), rowKey(a)) < std::tuple(topOf(b), rowKey(b));
  });
  auto rowBegin = lines.begin();
  while (rowBegin != lines.end()) {
    // Measured from the row's first line, not from the line before, so a slanted run cannot
    // stretch a row without end. Tops of 0.100, 0.110 and 0.115 give two rows: 0.010 is within the
    // tolerance, 0.015 is not.
    const double rowTop = topOf(*rowBegin);
    auto rowEnd = std::find_if(rowBegin, lines.end(),
                               [rowTop](const Line& line) { return topOf(line) - rowTop > kRowTolerance; });
    std::sort(rowBegin, rowEnd, [](const Line& a, const Line& b) { return rowKey(a) < rowKey(b); });
    // The first line has a distance of 0 from itself and so belongs to its own row; each pass
    // takes at least one line and the loop ends.
    rowBegin = rowEnd;
  }
}

OcrResult Ocr::buildResult(std::string_view engine, const std::vector<Line>& lines) {
  OcrResult result;
  result.engine = engine;
  double sum = 0;
  for (const auto& line : lines) {
    TextBox box;
    // The box is not yet in the list, so the first one gets 0 + 1 = 1.
    box.id = static_cast<std::int64_t>(result.boxes.size()) + 1;
    box.text = line.candidate.text;
    box.confidence = line.candidate.confidence;
    box.x = line.box.minX;
    box.y = 1 - (line.box.minY + line.box.height);
    box.width = line.box.width;
    box.height = line.box.height;
    // Written before each box but the first, so the text does not end with a line feed.
    if (!result.boxes.empty()) result.text += '\n';
    result.text += box.text;
    sum += static_cast<double>(box.confidence);
    result.boxes.push_back(std::move(box));
  }
  // Without lines the average is set to 0; dividing 0 by 0 would give a NaN, which encode refuses.
  // Confidences of 0.5 and 1 give 1.5 / 2 = 0.75.
  result.averageConfidence = result.boxes.empty() ? 0 : sum / static_cast<double>(result.boxes.size());
  return result;
}

std::optional<std::string> Ocr::encode(const OcrResult& result) {
  json::Writer w;
  w.beginObject();
  w.key("engine").string(result.engine);
  w.key("text").string(result.text);
  w.key("boxes").beginArray();
  for (const auto& box : result.boxes) {
    w.beginObject();
    w.key("id").integer(box.id);
    w.key("text").string(box.text);
    w.key("confidence").number(box.confidence);
    w.key("x").number(box.x);
    w.key("y").number(box.y);
    w.key("width").number(box.width);
    w.key("height").number(box.height);
    w.endObject();
  }
  w.endArray();
  w.key("averageConfidence").number(result.averageConfidence);
  w.endObject();
  // Asked once at the end instead of after each number, and before the text is taken, so no
  // partial JSON gets out.
  if (w.failed()) return std::nullopt;
  return std::move(w).take();
}

int Ocr::run(std::span<const std::string> arguments, const Streams& streams, platform::TextRecognizer& recognizer) {
  // The program name counts too, so exactly one argument is accepted.
  if (arguments.size() != 2) return fail(streams, inputInvalid);
  // The word is matched exactly, so an image file of that name has to be given with a folder, as
  // in "./--serve".
  if (arguments[1] == "--serve") return serve(streams, recognizer);
  auto json = recognizeToJson(arguments[1], request(), recognizer);
  // The one-shot call knows the four codes of its contract: missing models are the engine's failure.
  if (!json) return fail(streams, json.error().code == languageUnavailable ? recognitionFailed : json.error().code);
  // An answer that never reached the reader is no success.
  if (!process_io::writeAll(streams.output, *json)) return fail(streams, outputFailed);
  return success;
}

}  // namespace vondrel
