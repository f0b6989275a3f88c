// VondrelNotesWidget: the Linux widget host. It asks the provider for timelines, draws the widgets
// to PNG with the view toolkit, hit-tests presses, and serves reload requests on a Unix socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/iso8601.h"
#include "common/process_io.h"
#include "platform/widget_reloader.h"
#include "view/layout.h"
#include "view/render.h"
#include "widget_extension/provider.h"
#include "widget_extension/view.h"
#include "widget_extension/widgets.h"
#include "widget_store/constants.h"

// Handed to posix_spawn so that started programs inherit this process's environment.
extern char** environ;

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using Time = std::chrono::system_clock::time_point;

constexpr int success = 0;
constexpr int failure = 1;
// Differs from failure so that a caller can tell a wrong command line from a command that ran and
// failed.
constexpr int usageError = 64;

constexpr std::string_view usageText =
    "usage: VondrelNotesWidget render --kind KIND --out FILE.png [--scale 1|2] [--now ISO] [--redacted]"
    " | press --kind KIND --x X --y Y [--now ISO] | serve --out DIR [--scale 1|2]";

// What a helper returns instead of printing: the exit status and the text that goes with it.
struct Failure {
  int status;
  std::string message;
};

// Hands the status back, so a command can end by returning the result of this call.
int report(const Failure& f) {
  std::string line = "VondrelNotesWidget: " + f.message + "\n";
  (void)process_io::writeAll(2, line);
  return f.status;
}

Failure usage(std::string why) { return {usageError, why + "; " + std::string(usageText)}; }

// Fields without a value were not given on the command line; each command checks the ones it
// requires after parsing.
struct Options {
  std::optional<std::string> kind;
  std::optional<std::string> out;
  int scale = 1;
  std::optional<Time> now;
  bool redacted = false;
  std::optional<double> x;
  std::optional<double> y;
};

// The end pointer must reach the end of the text, so "12px" is refused although it starts with a
// number. The isfinite test is needed because from_chars also accepts "inf" and "nan".
std::optional<double> number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Reads the options after the command word; each command allows only the options it names.
std::expected<Options, Failure> parseOptions(const std::vector<std::string>& args, std::string_view allowed) {
  // Parsing starts at index 2, after the program and the command word. A repeated option
  // overwrites the earlier value.
  Options options;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Searches for the name plus a space, which is why the allowed lists end in a space. With
    // "--kind --x --y --now ", the name "--out" is not found and is reported as unknown.
    auto allows = [&](std::string_view option) {
      return name == option && allowed.find(std::string(option) + " ") != std::string_view::npos;
    };
    if (allows("--redacted")) {
      options.redacted = true;
      continue;
    }
    bool known = allows("--kind") || allows("--out") || allows("--scale") || allows("--now") || allows("--x") || allows("--y");
    if (!known) return std::unexpected(usage("unknown option " + name));
    if (i + 1 >= args.size()) return std::unexpected(usage(name + " needs a value"));
    // Moves to the value here, and the loop's increment then moves on to the next name.
    const std::string& value = args[++i];
    if (name == "--kind") {
      options.kind = value;
    } else if (name == "--out") {
      options.out = value;
    } else if (name == "--scale") {
      if (value != "1" && value != "2") return std::unexpected(usage("--scale must be 1 or 2"));
      options.scale = value == "2" ? 2 : 1;
    } else if (name == "--now") {
      auto moment = iso8601::parse(value);
      if (!moment) return std::unexpected(usage("--now is not an ISO 8601 date-time"));
      options.now = *moment;
    } else {
      auto coordinate = number(value);
      if (!coordinate) return std::unexpected(usage(name + " is not a number"));
      (name == "--x" ? options.x : options.y) = *coordinate;
    }
  }
  return options;
}

// Returns nothing for a kind the bundle does not configure, which callers use to validate names
// from the command line and the socket.
std::optional<VondrelNotesWidgetMode> modeOfKind(std::string_view kind) {
  for (const auto& configuration : VondrelNotesWidgetBundle::configurations()) {
    if (configuration.kind == kind) return configuration.mode;
  }
  return std::nullopt;
}

VondrelNotesProvider providerAt(std::optional<Time> now) {
  // Stays empty without --now; with it, the clock is fixed at the given moment.
  VondrelNotesProvider::Clock clock;
  if (now) clock = [moment = *now] { return moment; };
  // The host draws the empty state while the keyring is locked: it never shows a prompt.
  return VondrelNotesProvider(VondrelWidgetStore::Platform::defaults(vondrel::platform::KeychainInteraction::never), std::move(clock));
}

// Relies on getTimeline calling back before it returns, as the callback fills a local variable by
// reference.
Timeline timelineOf(const VondrelNotesProvider& provider, VondrelNotesWidgetMode mode) {
  Timeline timeline;
  provider.getTimeline(TimelineContext{widgetFamily(mode), false}, [&](Timeline t) { timeline = std::move(t); });
  return timeline;
}

// Draws the timeline's entry and replaces `file` with the PNG.
std::expected<void, Failure> renderEntry(const VondrelNotesEntry& entry, VondrelNotesWidgetMode mode, int scale,
                                         bool redacted, const fs::path& file) {
  // The file is replaced last, once the whole PNG is in memory, so an error in drawing or encoding
  // leaves the old picture alone.
  const VondrelNotesWidgetView widget{entry, mode};
  const view::Scene scene = widget.body(scale, redacted);
  auto image = view::render(scene);
  if (!image) return std::unexpected(Failure{failure, "drawing failed: " + std::string(view::describe(image.error()))});
  auto png = view::encodePng(*image);
  if (!png) return std::unexpected(Failure{failure, "PNG encoding failed: " + std::string(view::describe(png.error()))});
  if (auto written = files::replaceFile(file, *png); !written) return std::unexpected(Failure{failure, written.error().message});
  return {};
}

// Follows the link the kernel keeps to the running program, which works however the program was
// started. The result is empty if the link cannot be read.
fs::path executableDirectory() {
  std::error_code error;
  auto self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path{} : self.parent_path();
}

// Runs the intents host beside this executable for the intent and waits for it; its standard
// error becomes this host's diagnostic when it fails.
std::expected<void, Failure> runIntent(const CompleteVondrelTaskIntent& intent) {
  const fs::path program = executableDirectory() / "VondrelNotesIntents";
  std::vector<std::string> args = {program.string(), "perform", "CompleteVondrelTaskIntent", "--taskID",
                                   intent.taskID.value.value_or("")};
  // posix_spawn wants a null-terminated array of mutable pointers. They point into the strings of
  // args, so args must not change from here on.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes as descriptor 2
  // does not inherit that flag, so the child keeps just its standard error.
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return std::unexpected(Failure{failure, std::string("pipe: ") + std::strerror(errno)});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  pid_t pid = -1;
  // Returns the error number instead of setting errno, so the message below is made from the
  // return value. The path is used directly, with no search through PATH.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(errors[1]);
  if (spawned != 0) {
    ::close(errors[0]);
    return std::unexpected(Failure{failure, "cannot start " + program.string() + ": " + std::strerror(spawned)});
  }
  // Reading ends when no write end is open, so this process has to close its own first or it would
  // wait forever. Reading also comes before waitpid: a child that filled the pipe would otherwise
  // block and not exit.
  std::string diagnostic = process_io::readAll(errors[0]).value_or("");
  ::close(errors[0]);
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is tried again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // Keeps the first line alone, so that the final message stays short.
  if (auto end = diagnostic.find('\n'); end != std::string::npos) diagnostic.resize(end);
  // A child that failed without a word is described by how it ended, for example "exit status 3".
  if (diagnostic.empty()) {
    diagnostic = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                   : "ended by signal " + std::to_string(WTERMSIG(status));
  }
  return std::unexpected(Failure{failure, "the complete-task intent failed: " + diagnostic});
}

// Tries the PATH folders in order and returns the first match. For "/a::/b" it tries /a, skips the
// empty part and then tries /b, where no colon is left and the search ends.
std::optional<fs::path> findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      fs::path candidate = fs::path(folder) / name;
      struct stat info {};
      // stat follows symbolic links, so a link to a program counts. The regular-file test is
      // needed because folders usually carry the execute bit too.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Hands the URL to xdg-open without a shell and without waiting: the opened application may run
// for as long as it likes, detached from our standard streams.
void openLink(const std::string& url) {
  auto opener = findOnPath("xdg-open");
  if (!opener) return;
  // Local copies, because the argument array needs mutable characters.
  std::string program = opener->string(), argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null, so the application cannot hold the caller's pipes
  // open or mix its output with the printed link.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  (void)::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
}

int render(const std::vector<std::string>& args) {
  auto options = parseOptions(args, "--kind --out --scale --now --redacted ");
  if (!options) return report(options.error());
  if (!options->kind || !options->out) return report(usage("render needs --kind and --out"));
  auto mode = modeOfKind(*options->kind);
  if (!mode) return report(usage("unknown widget kind " + *options->kind));
  // The timeline must hold at least one entry, since at(0) below throws on an empty one.
  const Timeline timeline = timelineOf(providerAt(options->now), *mode);
  if (auto drawn = renderEntry(timeline.entries.at(0), *mode, options->scale, options->redacted, *options->out); !drawn) {
    return report(drawn.error());
  }
  return success;
}

int press(const std::vector<std::string>& args) {
  auto options = parseOptions(args, "--kind --x --y --now ");
  if (!options) return report(options.error());
  if (!options->kind || !options->x || !options->y) return report(usage("press needs --kind, --x and --y"));
  auto mode = modeOfKind(*options->kind);
  if (!mode) return report(usage("unknown widget kind " + *options->kind));
  const Timeline timeline = timelineOf(providerAt(options->now), *mode);
  const VondrelNotesWidgetView widget{timeline.entries.at(0), *mode};
  // Laid out with the default arguments of body, so the given coordinates are measured in that
  // layout.
  const view::Scene scene = widget.body();
  const view::LayoutResult laidOut = view::layout(scene);
  const view::HitRegion* hit = view::hitTest(laidOut, {*options->x, *options->y});
  // A press that meets no region, or a button whose action is not an intent, ends successfully
  // without doing anything.
  if (hit == nullptr) return success;
  if (hit->kind == view::HitRegion::Kind::button) {
    auto intent = intentFromAction(hit->value);
    if (!intent) return success;
    if (auto ran = runIntent(*intent); !ran) return report(ran.error());
    return success;
  }
  // Written before the opener is tried, as the link has to reach the caller even where xdg-open is
  // absent.
  if (auto written = process_io::writeAll(1, hit->value + "\n"); !written) {
    return report({failure, std::string("write standard output: ") + std::strerror(written.error())});
  }
  openLink(hit->value);
  return success;
}

// The bound reload socket; the file is removed again when the host ends.
class ReloadSocket {
 public:
  static std::expected<ReloadSocket, Failure> bind(const fs::path& path);
  // Takes the descriptor and leaves -1 behind, so the destructor of the moved-from object does
  // nothing. Without that, returning the socket from bind would close it and remove its file.
  ReloadSocket(ReloadSocket&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), inode_(other.inode_) {}
  ReloadSocket(const ReloadSocket&) = delete;
  ~ReloadSocket() {
    if (fd_ < 0) return;
    ::close(fd_);
    // Only the file this host bound is removed, not one a later host put in its place.
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_ino == inode_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  // Private, so that an object can be made only by bind, after the socket is bound and its inode
  // is known.
  ReloadSocket(fs::path path, int fd, ino_t inode) : path_(std::move(path)), fd_(fd), inode_(inode) {}
  fs::path path_;
  // Owned by this object; -1 marks one that has been moved from.
  int fd_ = -1;
  // Identifies the socket file that was bound, for comparison before it is removed.
  ino_t inode_ = 0;
};

// Prepares a private folder, binds a datagram socket inside it, and takes over a leftover socket
// file if no host answers on it. Each error path after the socket is created closes it, because no
// ReloadSocket owns it yet.
std::expected<ReloadSocket, Failure> ReloadSocket::bind(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (auto made = files::createDirectories(folder, 0700); !made) return std::unexpected(Failure{failure, made.error().message});
  struct stat info {};
  // lstat does not follow links, so a symbolic link in place of the folder is refused, as is a
  // folder owned by another user.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::unexpected(Failure{failure, "the socket folder " + folder.string() + " is not a folder of this user"});
  }
  // An existing folder may have other permissions. The mask includes the special bits, so both
  // 0755 and 01700 are set to 0700, while an exact 0700 needs no call.
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(Failure{failure, "chmod " + folder.string() + ": " + std::strerror(errno)});
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, because the terminating zero needs a byte: an array of 108 bytes
  // holds a path of at most 107.
  if (path.native().size() >= sizeof address.sun_path) return std::unexpected(Failure{failure, "socket path too long: " + path.string()});
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);

  // Datagrams keep message boundaries, so one receive yields one request.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Failure{failure, std::string("socket: ") + std::strerror(errno)});
  if (::bind(fd, raw, sizeof address) != 0) {
    // Saved at once, since the calls below overwrite errno.
    const int error = errno;
    // A socket file nobody listens on is left over from a host that ended; a live host keeps it.
    struct stat existing {};
    bool stale = false;
    // Binding fails whenever the path exists, even if its owner has ended, so the address error
    // alone does not show whether a host is alive.
    if (error == EADDRINUSE && ::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
      const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // Connecting to a socket file without an open socket behind it is refused, which marks it as
      // stale; a successful connect means a host is there. errno is read before the probe is
      // closed, as closing could change it.
      stale = probe >= 0 && ::connect(probe, raw, sizeof address) != 0 && errno == ECONNREFUSED;
      if (probe >= 0) ::close(probe);
      if (!stale) {
        ::close(fd);
        return std::unexpected(Failure{failure, "another widget host is listening on " + path.string()});
      }
    }
    // For errors other than a stale file the first test is already true, so nothing is unlinked
    // and the saved bind error is reported. For a stale file, errno belongs to the unlink or the
    // second bind.
    if (!stale || ::unlink(path.c_str()) != 0 || ::bind(fd, raw, sizeof address) != 0) {
      const int cause = stale ? errno : error;
      ::close(fd);
      return std::unexpected(Failure{failure, "bind " + path.string() + ": " + std::strerror(cause)});
    }
  }
  struct stat bound {};
  if (::lstat(path.c_str(), &bound) != 0 || !S_ISSOCK(bound.st_mode)) {
    ::close(fd);
    return std::unexpected(Failure{failure, "bind " + path.string() + ": " + std::strerror(errno)});
  }
  return ReloadSocket(path, fd, bound.st_ino);
}

int serve(const std::vector<std::string>& args) {
  auto options = parseOptions(args, "--out --scale ");
  if (!options) return report(options.error());
  if (!options->out) return report(usage("serve needs --out"));
  const fs::path out = *options->out;
  const auto path = platform::widgetHostSocketPath();
  if (!path) return report({failure, "XDG_RUNTIME_DIR is not set to an absolute folder"});

  // The signals must be blocked before they are read through signalfd, or their default action
  // would end the process at once. Arriving as readable data, they let serve return normally, so
  // the socket's destructor removes the file.
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  sigprocmask(SIG_BLOCK, &termination, nullptr);
  const int signals = ::signalfd(-1, &termination, SFD_CLOEXEC);
  if (signals < 0) return report({failure, std::string("signalfd: ") + std::strerror(errno)});

  // Bound before the first drawings, so requests sent meanwhile queue in the socket and are read
  // by the loop.
  auto socket = ReloadSocket::bind(*path);
  if (!socket) return report(socket.error());
  if (auto made = files::createDirectories(out); !made) return report({failure, made.error().message});

  const VondrelNotesProvider provider;
  std::map<std::string, Time, std::less<>> reloadAt;
  auto draw = [&](std::string_view kind) -> std::expected<void, Failure> {
    // Expects a known kind, as the mode is used without a check.
    const auto mode = modeOfKind(kind);
    const Timeline timeline = timelineOf(provider, *mode);
    // Set ahead of the rendering, so a failed drawing still receives its next date.
    reloadAt[std::string(kind)] = timeline.policy.date;
    return renderEntry(timeline.entries.at(0), *mode, options->scale, false, out / (std::string(kind) + ".png"));
  };
  // Also fills reloadAt, whose first element the loop reads without checking for an empty map.
  for (std::string_view kind : VondrelWidgetConstants::widgetKinds) {
    if (auto drawn = draw(kind); !drawn) return report(drawn.error());
  }

  while (true) {
    const auto now = std::chrono::system_clock::now();
    auto next = reloadAt.begin()->second;
    for (const auto& [kind, at] : reloadAt) next = std::min(next, at);
    // Rounding up avoids waking just before the date and looping again: 1.2 ms becomes 2 ms. The
    // clamp makes overdue dates return at once and limits a sleep to 60 seconds, after which the
    // clock is looked at afresh.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    pollfd fds[2] = {{socket->fd(), POLLIN, 0}, {signals, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait, 0, 60'000)));
    if (ready < 0 && errno != EINTR) return report({failure, std::string("poll: ") + std::strerror(errno)});
    // Checked before the requests are read, so a termination signal wins over waiting reloads.
    if (fds[1].revents & POLLIN) break;

    // Every request waiting now is served by one drawing of its kind.
    std::vector<std::string> due;
    // Each datagram carries the bare name of a kind; one longer than the buffer is cut to 256
    // bytes.
    char buffer[256];
    // Drains the queue until recv fails, normally because nothing is waiting. A datagram of length
    // zero does not end the loop.
    for (ssize_t n; (n = ::recv(socket->fd(), buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
      std::string kind(buffer, static_cast<std::size_t>(n));
      if (modeOfKind(kind) && std::find(due.begin(), due.end(), kind) == due.end()) due.push_back(kind);
    }
    // Read anew after the wait, to catch dates that passed during it.
    const auto later = std::chrono::system_clock::now();
    for (const auto& [kind, at] : reloadAt) {
      if (at <= later && std::find(due.begin(), due.end(), kind) == due.end()) due.push_back(kind);
    }
    for (const auto& kind : due) {
      // A drawing that fails is reported and the host serves on; the previous image stays.
      if (auto drawn = draw(kind); !drawn) report(drawn.error());
    }
  }
  ::close(signals);
  return success;
}

}  // namespace

int runWidgetHost(int argc, char** argv) {
  // Done before any output, so that a reader closing its end shows up as a write error, which the
  // commands can report, and does not kill the process.
  process_io::ignoreBrokenPipes();
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 2) return report(usage("no command"));
  const std::string& command = args[1];
  if (command == "render") return render(args);
  if (command == "press") return press(args);
  if (command == "serve") return serve(args);
  return report(usage("unknown command " + command));
}

}  // namespace vondrel

int main(int argc, char** argv) { return vondrel::runWidgetHost(argc, argv); }
