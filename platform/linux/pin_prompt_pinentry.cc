// The PIN prompt of GnuPG's pinentry, spoken to through the Assuan protocol over a socket that is
// the program's standard input and output (a socket so that writing to a program that went away
// raises no SIGPIPE).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pin_prompt.h"

extern char** environ;

namespace vondrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The file that execvp would run for `program`: itself when it holds a slash, else the first
// executable of that name on PATH; "" when there is none.
std::string programPath(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? program : std::string();
  const char* variable = std::getenv("PATH");
  const std::string_view list = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t begin = 0; begin <= list.size();) {
    const std::size_t colon = std::min(list.find(':', begin), list.size());
    const std::string_view folder = list.substr(begin, colon - begin);
    const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
    struct stat status {};
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    begin = colon + 1;
  }
  return {};
}

// Assuan's escaping of a command's argument: the percent sign and line breaks.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '\r') {
      out += "%0D";
    } else {
      out += c;
    }
  }
  return out;
}

int hexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string description(const PinQuery& query) {
  std::string text = "Bitte geben Sie die PIN Ihres Sicherheitsschlüssels für die Anmeldung bei " +
                     query.relyingPartyId + " ein.";
  if (query.retriesLeft) {
    text += "\n";
    text += *query.retriesLeft == 1 ? "Noch 1 Versuch." : "Noch " + std::to_string(*query.retriesLeft) + " Versuche.";
  }
  return text;
}

enum class Read { line, failed, timedOut, stopped };

// One conversation with one pinentry process.
class Conversation {
 public:
  Conversation(Clock::time_point deadline, int stopFd) : deadline_(deadline), stopFd_(stopFd) {}
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation() { end(); }

  // Starts the program with the socket as its standard input and output. It is forked rather than
  // spawned so that it is killed when this thread ends, the process's exit included, and a prompt
  // on the screen never outlives the request (a thread ends only after end() has reaped it).
  bool start(const std::string& program) {
    const std::string path = programPath(program);
    if (path.empty()) return false;
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return false;
    socket_ = sockets[0];
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on: the other threads of this process are gone.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      if (dup2(sockets[1], STDIN_FILENO) < 0 || dup2(sockets[1], STDOUT_FILENO) < 0) _exit(127);
      const int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, STDERR_FILENO) < 0) _exit(127);
      // Nothing else of this process reaches the program: libfido2 opens the keys' devices
      // without close-on-exec, and a request may hold them while another one asks for its PIN.
      closefrom(STDERR_FILENO + 1);
      // The program starts with default signal handling, whatever the host process ignores.
      struct sigaction defaults {};
      defaults.sa_handler = SIG_DFL;
      for (const int each : {SIGPIPE, SIGINT, SIGTERM}) sigaction(each, &defaults, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(path.c_str(), argv, environ);
      _exit(127);
    }
    close(sockets[1]);
    if (pid < 0) return false;
    pid_ = pid;
    return true;
  }

  // Sends one command and reads up to its "OK" or "ERR"; the data lines of the answer go to `data`
  // when it is given.
  Read command(std::string_view text, bool* ok, SecretBytes* data = nullptr) {
    std::string line(text);
    line += '\n';
    if (!send(line)) return Read::failed;
    return answer(ok, data);
  }

  // The greeting, "OK" followed by anything.
  Read greeting(bool* ok) { return answer(ok, nullptr); }

  // The code of the last ERR answer (gpg-error's source in the high bits, the code in the low 16).
  unsigned long lastError() const { return lastError_; }

  void end() {
    if (socket_ >= 0) {
      (void)send("BYE\n");
      close(socket_);
      socket_ = -1;
    }
    if (pid_ <= 0) return;
    // A pinentry ends at once after BYE or a closed input; one that does not is killed.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t sent = ::send(socket_, text.data(), text.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  Read answer(bool* ok, SecretBytes* data) {
    for (;;) {
      const Read read = readLine();
      if (read != Read::line) return read;
      const std::string_view line = line_.view();
      if (line == "OK" || line.starts_with("OK ")) {
        *ok = true;
        return Read::line;
      }
      if (line == "ERR" || line.starts_with("ERR ")) {
        *ok = false;
        lastError_ = line.size() > 4 ? std::strtoul(std::string(line.substr(4, 12)).c_str(), nullptr, 10) : 0;
        return Read::line;
      }
      if (line.starts_with("D ") && data != nullptr) {
        // Percent-escaped data, decoded straight into the secret buffer.
        for (std::size_t i = 2; i < line.size(); ++i) {
          if (data->size() == data->capacity()) return Read::failed;
          std::uint8_t byte = static_cast<std::uint8_t>(line[i]);
          if (byte == '%' && i + 2 < line.size() && hexValue(line[i + 1]) >= 0 && hexValue(line[i + 2]) >= 0) {
            byte = static_cast<std::uint8_t>(hexValue(line[i + 1]) * 16 + hexValue(line[i + 2]));
            i += 2;
          }
          data->data()[data->size()] = byte;
          data->resize(data->size() + 1);
        }
      } else if (line.starts_with("INQUIRE ")) {
        if (!send("CAN\n")) return Read::failed;
      }
      // Comments ("#") and status lines ("S") carry nothing we need.
    }
  }

  // One line into line_, without its line feed. The buffer is secret memory, since a data line
  // holds the PIN.
  Read readLine() {
    line_.resize(0);
    for (;;) {
      for (; scanned_ < buffered_.size(); ++scanned_) {
        if (buffered_.data()[scanned_] != '\n') continue;
        if (scanned_ > line_.capacity()) return Read::failed;
        std::memcpy(line_.data(), buffered_.data(), scanned_);
        line_.resize(scanned_);
        const std::size_t rest = buffered_.size() - scanned_ - 1;
        std::memmove(buffered_.data(), buffered_.data() + scanned_ + 1, rest);
        buffered_.resize(rest);
        scanned_ = 0;
        return Read::line;
      }
      if (buffered_.size() == buffered_.capacity()) return Read::failed;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return Read::timedOut;
      pollfd fds[2] = {{socket_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1'000'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Read::failed;
      if (fds[1].revents != 0) return Read::stopped;
      if (ready == 0) continue;
      const ssize_t got = recv(socket_, buffered_.data() + buffered_.size(), buffered_.capacity() - buffered_.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return Read::failed;
      buffered_.resize(buffered_.size() + static_cast<std::size_t>(got));
    }
  }

  Clock::time_point deadline_;
  int stopFd_;
  int socket_ = -1;
  pid_t pid_ = -1;
  SecretBytes buffered_{4096};
  SecretBytes line_{4096};
  std::size_t scanned_ = 0;
  unsigned long lastError_ = 0;
};

// gpg-error codes of a prompt that the user closed or that timed out; any other error means the
// pinentry could not ask (no display, no terminal).
bool cancelledByUser(unsigned long error) {
  const unsigned long code = error & 0xFFFF;
  return code == 99 /* GPG_ERR_CANCELED */ || code == 198 /* GPG_ERR_FULLY_CANCELED */ || code == 62 /* GPG_ERR_TIMEOUT */;
}

class PinentryPrompt final : public PinPrompt {
 public:
  explicit PinentryPrompt(std::string program) : program_(std::move(program)) {}

  std::expected<SecretBytes, PinPromptFailure> ask(const PinQuery& query, Clock::time_point deadline,
                                                   std::stop_token stop) override {
    const int stopFd = eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) return std::unexpected(PinPromptFailure::unavailable);
    std::optional<std::expected<SecretBytes, PinPromptFailure>> answer;
    {
      // Gone before the descriptor is closed, so that a late stop cannot write to a reused one.
      std::stop_callback onStop(stop, [stopFd] { (void)eventfd_write(stopFd, 1); });
      answer = converse(query, deadline, stopFd);
    }
    close(stopFd);
    return std::move(*answer);
  }

 private:
  std::expected<SecretBytes, PinPromptFailure> converse(const PinQuery& query, Clock::time_point deadline,
                                                        int stopFd) {
    Conversation conversation(deadline, stopFd);
    if (!conversation.start(program_)) return std::unexpected(PinPromptFailure::unavailable);
    bool ok = false;
    Read read = conversation.greeting(&ok);
    if (read == Read::stopped || read == Read::timedOut) return std::unexpected(PinPromptFailure::cancelled);
    if (read != Read::line || !ok) return std::unexpected(PinPromptFailure::unavailable);

    const auto seconds = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
    std::vector<std::string> setup = {
        "SETTITLE " + escaped("Sicherheitsschlüssel"),
        "SETDESC " + escaped(description(query)),
        "SETPROMPT PIN:",
        "SETOK Anmelden",
        "SETCANCEL Abbrechen",
        "SETTIMEOUT " + std::to_string(std::max<long long>(seconds, 1)),
    };
    if (query.afterWrongPin) setup.push_back("SETERROR " + escaped("Falsche PIN."));
    // Texts a pinentry does not know are refused with ERR and change nothing, so only a broken
    // conversation ends the prompt here.
    for (const std::string& each : setup) {
      read = conversation.command(each, &ok);
      if (read == Read::stopped || read == Read::timedOut) return std::unexpected(PinPromptFailure::cancelled);
      if (read != Read::line) return std::unexpected(PinPromptFailure::unavailable);
    }
    SecretBytes pin(256);
    read = conversation.command("GETPIN", &ok, &pin);
    if (read == Read::line && ok && !pin.empty()) return pin;
    if (read == Read::failed) return std::unexpected(PinPromptFailure::unavailable);
    if (read == Read::line && !ok && !cancelledByUser(conversation.lastError())) {
      return std::unexpected(PinPromptFailure::unavailable);
    }
    return std::unexpected(PinPromptFailure::cancelled);
  }

  std::string program_;
};

}  // namespace

std::unique_ptr<PinPrompt> createPinentryPrompt(std::string program) {
  return std::make_unique<PinentryPrompt>(std::move(program));
}

}  // namespace vondrel::platform
