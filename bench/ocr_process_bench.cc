// The OCR helper against Tesseract's own command-line program on every fixture: wall time and
// peak memory per process, character error rates in reading order, and where the helper's time
// goes (starting the engine against recognizing the image).
#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ocr_helper/ocr.h"
#include "ocr_helper/testing/error_rate.h"
#include "platform/text_recognizer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

struct Measured {
  double seconds = 0;   // shortest wall time: the least disturbed by other load
  double cpuSeconds = 0;  // shortest user + system time, less disturbed by load than wall time
  long peakKb = 0;      // largest peak resident set
  std::string out;      // standard output of the last run
};

// Runs `argv` once more and folds the run into `m`.
void measureOnce(const std::vector<std::string>& argv, Measured& m) {
  {
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.seconds = m.seconds == 0 ? seconds : std::min(m.seconds, seconds);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.cpuSeconds = m.cpuSeconds == 0 ? cpu : std::min(m.cpuSeconds, cpu);
    m.peakKb = std::max(m.peakKb, usage.ru_maxrss);
    m.out = std::move(text);
  }
}

// The command-line program's lines without the blank lines between its paragraphs and the page's
// form feed, so that only the recognized text is compared.
std::string cliText(const std::string& out) {
  std::istringstream in(out);
  std::string line, joined;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\f' || line.back() == '\r')) line.pop_back();
    if (line.find_first_not_of(" \f") == std::string::npos) continue;
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

std::string helperText(const std::string& out) {
  simdjson::dom::parser parser;
  auto text = parser.parse(out)["text"].get_string();
  return text.error() ? std::string("<no result>") : std::string(text.value());
}

// Starting the engine alone: what every run pays before it sees the image.
double initSeconds() {
  std::vector<double> times;
  for (int run = 0; run < 3 * kRuns; ++run) {
    int saved = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    const auto start = Clock::now();
    tesseract::TessBaseAPI api;
    api.Init(nullptr, "deu+eng", tesseract::OEM_LSTM_ONLY);
    api.End();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    dup2(saved, 2);
    close(saved);
    close(null);
  }
  return *std::min_element(times.begin(), times.end());
}

}  // namespace

int main() {
  const char* threads = std::getenv("OMP_THREAD_LIMIT");
  std::printf("OMP_THREAD_LIMIT=%s, shortest of %d alternating runs per program, peak resident memory\n\n",
              threads ? threads : "(unset)", kRuns);
  // Measured in this process only after the children, whose peak memory would otherwise count the
  // engine this process loaded before it started them.
  struct Row {
    std::string name;
    Measured helper, cli;
    double helperCer, cliCer;
    double inProcess;
    std::filesystem::path image;
  };
  std::vector<Row> rows;
  double helperSum = 0, cliSum = 0, helperCpu = 0, cliCpu = 0;
  int lowerOrEqual = 0, count = 0;
  for (const auto& fixture : vondrel::testing::ocrFixtures(VONDREL_OCR_FIXTURES_DIR)) {
    // Alternating runs, so that both programs meet the same load on the machine.
    Measured helper, cli;
    for (int run = 0; run < kRuns; ++run) {
      measureOnce({VONDREL_VONDREL_NATIVE_OCR_PATH, fixture.image.string()}, helper);
      measureOnce({"tesseract", fixture.image.string(), "-", "-l", "deu+eng"}, cli);
    }
    const double helperCer = vondrel::testing::characterErrorRate(fixture.truth, helperText(helper.out));
    const double cliCer = vondrel::testing::characterErrorRate(fixture.truth, cliText(cli.out));
    rows.push_back(Row{fixture.name, helper, cli, helperCer, cliCer, 0, fixture.image});
  }
  // In this process: the recognizer's whole call (engine start, decoding, preprocessing,
  // recognition) per fixture, against the engine start alone.
  const double init = initSeconds();
  auto recognizer = vondrel::platform::TextRecognizer::platformDefault();
  for (auto& row : rows) {
    row.inProcess = 1e9;
    for (int run = 0; run < kRuns; ++run) {
      const auto start = Clock::now();
      (void)recognizer->recognize(row.image, vondrel::VondrelNativeOcr::request());
      row.inProcess = std::min(row.inProcess, std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  std::printf("engine start (deu+eng): %.0f ms; in-process call = engine start + recognition ms\n\n",
              init * 1000);
  std::printf("%-22s %9s %7s %7s %7s %7s %7s | %7s %7s %7s %7s | %6s\n", "fixture", "helper ms", "cpu ms",
              "peak MB", "CER", "call ms", "recog", "cli ms", "cpu ms", "peak MB", "CER", "time x");
  for (const auto& row : rows) {
    std::printf("%-22s %9.0f %7.0f %7.1f %7.4f %7.0f %7.0f | %7.0f %7.0f %7.1f %7.4f | %6.2f\n",
                row.name.c_str(), row.helper.seconds * 1000, row.helper.cpuSeconds * 1000,
                row.helper.peakKb / 1024.0, row.helperCer, row.inProcess * 1000, (row.inProcess - init) * 1000,
                row.cli.seconds * 1000, row.cli.cpuSeconds * 1000, row.cli.peakKb / 1024.0, row.cliCer,
                row.helper.seconds / row.cli.seconds);
    helperSum += row.helper.seconds;
    cliSum += row.cli.seconds;
    helperCpu += row.helper.cpuSeconds;
    cliCpu += row.cli.cpuSeconds;
    lowerOrEqual += row.helperCer <= row.cliCer;
    ++count;
  }
  std::printf("\ntotal wall: helper %.0f ms, command line %.0f ms; cpu: helper %.0f ms, command line %.0f ms\n",
              helperSum * 1000, cliSum * 1000, helperCpu * 1000, cliCpu * 1000);
  std::printf("helper's error rate lower or equal on %d of %d\n", lowerOrEqual, count);
  return 0;
}
