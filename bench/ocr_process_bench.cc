// The OCR helper against Tesseract's own command-line program on every fixture: wall time and
// peak memory per process, character edits in reading order, the time per image of a serving
// helper, and where the helper's time goes (starting the engine against recognizing the image).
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
#include "platform/text_recognizer_tesseract.h"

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

// Starting the engine alone: what every one-shot run pays before it sees the image.
double initSeconds() {
  const auto models = vondrel::platform::bundledModelFolder();
  const std::string folder = models ? models->string() : std::string();
  std::vector<double> times;
  for (int run = 0; run < 3 * kRuns; ++run) {
    int saved = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    const auto start = Clock::now();
    tesseract::TessBaseAPI api;
    api.Init(folder.empty() ? nullptr : folder.c_str(), "deu+eng", tesseract::OEM_LSTM_ONLY);
    api.End();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    dup2(saved, 2);
    close(saved);
    close(null);
  }
  return *std::min_element(times.begin(), times.end());
}

// One helper started with --serve, asked one request at a time.
class ServingHelper {
 public:
  ServingHelper() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* args[] = {const_cast<char*>(VONDREL_VONDREL_NATIVE_OCR_PATH), const_cast<char*>("--serve"), nullptr};
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~ServingHelper() {
    close(input_);
    close(output_);
    int status;
    waitpid(pid_, &status, 0);
  }

  // The answer line to `image`, and the time from request to answer in `seconds`.
  std::string ask(const std::filesystem::path& image, double& seconds) {
    const std::string request = "{\"path\":\"" + image.string() + "\"}\n";
    const auto start = Clock::now();
    if (write(input_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
    std::string line;
    char c;
    while (read(output_, &c, 1) == 1 && c != '\n') line += c;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return line;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
};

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
    std::size_t helperEdits, cliEdits, serveEdits;
    double serveSeconds;
    double inProcess;
    std::filesystem::path image;
  };
  const auto fixtures = vondrel::testing::ocrFixtures(VONDREL_OCR_FIXTURES_DIR);
  std::vector<Row> rows;
  for (const auto& fixture : fixtures) {
    // Alternating runs, so that both programs meet the same load on the machine.
    Measured helper, cli;
    for (int run = 0; run < kRuns; ++run) {
      measureOnce({VONDREL_VONDREL_NATIVE_OCR_PATH, fixture.image.string()}, helper);
      measureOnce({"tesseract", fixture.image.string(), "-", "-l", "deu+eng"}, cli);
    }
    rows.push_back(Row{fixture.name, helper, cli, vondrel::testing::characterEdits(fixture.truth, helperText(helper.out)),
                       vondrel::testing::characterEdits(fixture.truth, cliText(cli.out)), 0, 0, 0, fixture.image});
  }
  {
    // Every image after the first of a batch: the first request pays the engine's start.
    ServingHelper serving;
    double seconds = 0;
    (void)serving.ask(fixtures.front().image, seconds);
    for (auto& row : rows) {
      row.serveSeconds = 1e9;
      std::string answer;
      for (int run = 0; run < kRuns; ++run) {
        answer = serving.ask(row.image, seconds);
        row.serveSeconds = std::min(row.serveSeconds, seconds);
      }
      const auto& truth = fixtures[static_cast<std::size_t>(&row - rows.data())].truth;
      row.serveEdits = vondrel::testing::characterEdits(truth, helperText(answer));
    }
  }
  // In this process: the recognizer's whole call with a warm engine (decoding, preprocessing,
  // recognition) per fixture, against the engine start alone.
  const double init = initSeconds();
  auto recognizer = vondrel::platform::TextRecognizer::platformDefault();
  (void)recognizer->recognize(rows.front().image, vondrel::VondrelNativeOcr::request());
  for (auto& row : rows) {
    row.inProcess = 1e9;
    for (int run = 0; run < kRuns; ++run) {
      const auto start = Clock::now();
      (void)recognizer->recognize(row.image, vondrel::VondrelNativeOcr::request());
      row.inProcess = std::min(row.inProcess, std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  std::printf("engine start (deu+eng, our models): %.0f ms; recog = the recognizer's call with a warm engine\n\n",
              init * 1000);
  std::printf("| fixture | helper ms | CPU ms | peak MB | edits | --serve ms | recog ms | command line ms | CPU ms | peak MB "
              "| edits | one-shot x | --serve x |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  double helperSum = 0, cliSum = 0, serveSum = 0, helperCpu = 0, cliCpu = 0, worstOneShot = 0, worstServe = 0;
  std::size_t helperEdits = 0, cliEdits = 0;
  int notWorse = 0;
  for (const auto& row : rows) {
    const double oneShot = row.helper.seconds / row.cli.seconds, serve = row.serveSeconds / row.cli.seconds;
    std::printf("| %s | %.0f | %.0f | %.1f | %zu | %.0f | %.0f | %.0f | %.0f | %.1f | %zu | %.2f | %.2f |\n",
                row.name.c_str(), row.helper.seconds * 1000, row.helper.cpuSeconds * 1000, row.helper.peakKb / 1024.0,
                row.helperEdits, row.serveSeconds * 1000, row.inProcess * 1000, row.cli.seconds * 1000,
                row.cli.cpuSeconds * 1000, row.cli.peakKb / 1024.0, row.cliEdits, oneShot, serve);
    if (row.serveEdits != row.helperEdits) {
      std::printf("  (--serve read %s with %zu edits)\n", row.name.c_str(), row.serveEdits);
    }
    helperSum += row.helper.seconds;
    cliSum += row.cli.seconds;
    serveSum += row.serveSeconds;
    helperCpu += row.helper.cpuSeconds;
    cliCpu += row.cli.cpuSeconds;
    helperEdits += row.helperEdits;
    cliEdits += row.cliEdits;
    notWorse += row.helperEdits <= row.cliEdits;
    worstOneShot = std::max(worstOneShot, oneShot);
    worstServe = std::max(worstServe, serve);
  }
  std::printf("\ntotal wall: helper %.0f ms, --serve %.0f ms, command line %.0f ms (one-shot %.2fx, --serve %.2fx); "
              "cpu: helper %.0f ms, command line %.0f ms\n",
              helperSum * 1000, serveSum * 1000, cliSum * 1000, helperSum / cliSum, serveSum / cliSum,
              helperCpu * 1000, cliCpu * 1000);
  std::printf("worst fixture: one-shot %.2fx, --serve %.2fx of the command line's wall time\n", worstOneShot,
              worstServe);
  std::printf("edits: helper %zu, command line %zu; helper no worse on %d of %zu fixtures\n", helperEdits, cliEdits,
              notWorse, rows.size());
  return 0;
}
