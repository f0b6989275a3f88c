// The widgets drawn: a warm render of each kind at scale 2 (view tree, layout, drawing, PNG; target
// 10 ms or less, with the nodes and the sizes layout computed), PNG encoding beside Cairo's
// writer, and the widget host's redraw after a reload request, from the request to the new file.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "common/files.h"
#include "platform/widget_reloader.h"
#include "sample_snapshot.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"
#include "view/layout.h"
#include "view/render.h"
#include "widget_extension/view.h"

namespace vondrel {
namespace {

using Mode = VondrelNotesWidgetMode;

// The argument is cast straight to Mode, so the 0, 1 and 2 registered below must stay valid modes.
// The snapshot is decoded once, before the timing loop; each iteration then builds the view, draws
// it and encodes it anew.
void BM_WarmRender(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const VondrelNotesEntry entry{std::chrono::system_clock::now(), decodeSnapshot(bench::sampleSnapshotJson(5, 5)).value()};
  auto draw = [&] {
    const VondrelNotesWidgetView widget{entry, mode};
    const view::Scene scene = widget.body(2);
    return view::encodePng(view::render(scene).value()).value();
  };
  benchmark::DoNotOptimize(draw());  // fonts and the logo's folder warmed
  for (auto _ : state) benchmark::DoNotOptimize(draw());
  // The counters come from a separate scene built after the loop, so neither the counting nor this
  // extra layout is timed.
  const VondrelNotesWidgetView widget{entry, mode};
  const view::Scene scene = widget.body(2);
  // A std::function, because the lambda calls itself by name. A node counts itself and its
  // descendants: a leaf gives 1, a parent of two leaves gives 3.
  const std::function<std::size_t(const view::Node&)> nodes = [&](const view::Node& n) {
    std::size_t total = 1;
    for (const auto& child : n.children) total += nodes(child);
    return total;
  };
  state.counters["nodes"] = static_cast<double>(nodes(scene.content) + nodes(*scene.background));
  state.counters["measures"] = static_cast<double>(view::layout(scene).measureCount);
}
BENCHMARK(BM_WarmRender)->Arg(0)->Arg(1)->Arg(2)->ArgName("mode")->Unit(benchmark::kMillisecond);

// Encoding the combined widget at scale 2 with Cairo's own PNG writer (adaptive row filters, zlib
// level 6) and with encodePng under each candidate zlib level, strategy and row filter, so the
// default is chosen by file size against time.
struct PngCandidate {
  const char* name;
  view::PngCompression compression;
};
// These repeat the numbers of zlib's own strategy constants, as the next line does for libpng's
// row filter bits.
constexpr int zDefault = 0, zFiltered = 1, zHuffman = 2, zRle = 3;
constexpr int pngFilterSub = 0x10, pngFilterUp = 0x20, pngFilterPaeth = 0x80;
// An entry's position is its benchmark argument, so inserting one in the middle renumbers the
// results after it.
const PngCandidate pngCandidates[] = {
    {"level 6, no filters", {6, zDefault, 0}},
    {"level 1, no filters", {1, zDefault, 0}},
    {"level 2, no filters", {2, zDefault, 0}},
    {"level 3, no filters", {3, zDefault, 0}},
    {"level 4, no filters", {4, zDefault, 0}},
    {"level 1, sub", {1, zDefault, pngFilterSub}},
    {"level 1, up", {1, zDefault, pngFilterUp}},
    {"level 1, paeth", {1, zDefault, pngFilterPaeth}},
    {"level 2, up", {2, zDefault, pngFilterUp}},
    {"level 3, up", {3, zDefault, pngFilterUp}},
    {"level 6, filtered, sub", {6, zFiltered, pngFilterSub}},
    {"run lengths, no filters", {6, zRle, 0}},
    {"run lengths, sub", {6, zRle, pngFilterSub}},
    {"run lengths, up", {6, zRle, pngFilterUp}},
    {"Huffman only, no filters", {6, zHuffman, 0}},
};

// Argument -1 selects Cairo's writer, and 0 upwards an entry of pngCandidates. The widget is
// rendered once before the loop, so only encoding is timed, with the same pixels for each encoder.
void BM_EncodeCombinedPng(benchmark::State& state) {
  const bool cairoWriter = state.range(0) < 0;
  const VondrelNotesEntry entry{std::chrono::system_clock::now(), decodeSnapshot(bench::sampleSnapshotJson(5, 5)).value()};
  const VondrelNotesWidgetView widget{entry, Mode::combined};
  view::RasterImage image = view::render(widget.body(2)).value();
  // The surface borrows the pixels without copying them, so image must outlive it. The stride of
  // width * 4 holds for rows of four-byte pixels without padding.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image.pixels.data()),
                                                                 CAIRO_FORMAT_ARGB32, image.width, image.height, image.width * 4);
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (cairoWriter) {
      std::string out;
      // Cairo delivers the PNG in pieces, which the callback appends. A C function pointer cannot
      // carry captures, so the string travels through the closure pointer.
      cairo_surface_write_to_png_stream(
          surface,
          [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
          },
          &out);
      bytes = out.size();
    } else {
      bytes = view::encodePng(image, pngCandidates[state.range(0)].compression).value().size();
    }
  }
  cairo_surface_destroy(surface);
  state.counters["png_bytes"] = static_cast<double>(bytes);
  state.SetLabel(cairoWriter ? "cairo, level 6" : pngCandidates[state.range(0)].name);
}
// DenseRange includes both ends: with 15 candidates it runs from -1 to 14, and a new table entry
// is picked up by itself.
BENCHMARK(BM_EncodeCombinedPng)->DenseRange(-1, std::size(pngCandidates) - 1)->Unit(benchmark::kMillisecond);

// One reload request through the platform's reloader, timed until the host has renamed the new
// PNG of that kind into place.
void BM_ServeRedrawAfterReload(benchmark::State& state) {
  testing::TempDir dir;
  const std::string store = (dir / "store").string(), runtime = (dir / "runtime").string();
  const auto out = dir / "out";
  // Set here for the reloader in this process and again in options for the child processes, so
  // that both sides use the same store and runtime directories.
  setenv("VONDREL_NOTES_WIDGET_DIR", store.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  testing::ProcessOptions options;
  options.environment = {{"VONDREL_NOTES_WIDGET_DIR", store}, {"XDG_RUNTIME_DIR", runtime}};
  options.input = bench::sampleSnapshotJson(5, 5);
  if (testing::runProcess({VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "write-snapshot"}, options).exitStatus != 0) {
    state.SkipWithError("write-snapshot failed");
    return;
  }
  options.input.clear();
  (void)files::createDirectories(out);
  // The watch must exist before the host starts, or its first renames could be missed.
  // Non-blocking reads let waitForRename drain the queue and then return to poll.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(watch, out.c_str(), IN_MOVED_TO);
  testing::ChildProcess host({VONDREL_VONDRELNOTESWIDGET_PATH, "serve", "--out", out.string(), "--scale", "2"}, options);
  // Waits until count PNG files have been renamed into the folder. The timeout applies to each
  // poll, not to the whole wait; a timeout or a poll error gives false.
  auto waitForRename = [&](int count, int timeoutMs) {
    char buffer[4096];
    int seen = 0;
    while (seen < count) {
      pollfd fd{watch, POLLIN, 0};
      if (::poll(&fd, 1, timeoutMs) <= 0) return false;
      for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
          auto* event = reinterpret_cast<inotify_event*>(p);
          if (event->len > 0 && std::string_view(event->name).ends_with(".png")) ++seen;
          // Records vary in length: len covers the name with its padding, so the next record
          // starts after the header plus len.
          p += sizeof(inotify_event) + event->len;
        }
      }
    }
    return true;
  };
  // The three PNGs drawn at start are consumed first, so that none of them is taken for the answer
  // to a reload request.
  if (!waitForRename(3, 5000)) {
    state.SkipWithError("the host drew nothing at start");
    return;
  }
  auto& reloader = platform::WidgetReloader::platformDefault();
  for (auto _ : state) {
    reloader.reloadTimelines("VondrelNotesCombinedWidget");
    if (!waitForRename(1, 2000)) {
      state.SkipWithError("no redraw");
      break;
    }
  }
  ::close(watch);
}
// The drawing happens in the host process, so this process's CPU time would leave it out; wall
// time covers the whole round trip.
BENCHMARK(BM_ServeRedrawAfterReload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vondrel
