#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/descriptor.h"
#include "common/files.h"
#include "platform/widget_reload_listener.h"
#include "widget_host_socket_linux.h"

namespace vondrel::platform {
namespace {

namespace fs = std::filesystem;
using Error = WidgetReloadListener::Error;

std::unexpected<Error> systemError(std::string message) { return std::unexpected(Error{Error::Case::system, std::move(message)}); }

class SocketListener final : public WidgetReloadListener {
 public:
  SocketListener(fs::path path, files::Descriptor socket, ino_t inode, files::Descriptor lock)
      : path_(std::move(path)), socket_(std::move(socket)), inode_(inode), lock_(std::move(lock)) {}
  ~SocketListener() override {
    // Only the file this listener bound is removed, not one a later host put in its place; the
    // lock beside it is released with its descriptor.
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_ino == inode_) ::unlink(path_.c_str());
  }

  int descriptor() const override { return socket_.get(); }

  std::vector<std::string> receive() override {
    std::vector<std::string> kinds;
    char buffer[linux_socket::maximumRequestSize];
    // A bounded batch per call, so that a flood of requests never holds the caller up: what is
    // left keeps the descriptor readable for the next call.
    for (std::size_t read = 0; read < linux_socket::requestsPerReceive; ++read) {
      const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      kinds.push_back(linux_socket::decodeRequest(buffer, static_cast<std::size_t>(n)));
    }
    return kinds;
  }

 private:
  fs::path path_;
  files::Descriptor socket_;
  ino_t inode_;
  files::Descriptor lock_;
};

}  // namespace

namespace linux_socket {

std::expected<std::unique_ptr<WidgetReloadListener>, Error> listenAt(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (auto made = files::createDirectories(folder, 0700); !made) return systemError(made.error().message);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return systemError("the socket folder " + folder.string() + " is not a folder of this user");
  }
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return systemError("chmod " + folder.string() + ": " + std::strerror(errno));
  }
  const auto address = socketAddress(path);
  if (!address) return systemError("socket path too long: " + path.string());
  const auto* raw = reinterpret_cast<const sockaddr*>(&*address);

  // One host at a time takes the socket over: the lock beside it is held while the host listens,
  // so a stale socket is probed, removed and bound again by one host alone.
  const fs::path lockPath = path.string() + ".lock";
  files::Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return systemError("open " + lockPath.string() + ": " + std::strerror(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(Error{Error::Case::hostRunning, "another widget host is listening on " + path.string()});
    }
    return systemError("flock " + lockPath.string() + ": " + std::strerror(errno));
  }

  files::Descriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return systemError(std::string("socket: ") + std::strerror(errno));
  if (::bind(socket.get(), raw, sizeof *address) != 0) {
    const int error = errno;
    // A socket file nobody listens on is left over from a host that ended; a live host keeps it.
    struct stat existing {};
    bool stale = false;
    if (error == EADDRINUSE && ::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
      if (existing.st_uid != ::geteuid()) {
        return systemError(path.string() + " is a socket of another user (uid " + std::to_string(existing.st_uid) +
                           "), not a widget host of this user");
      }
      const files::Descriptor probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const bool connected = probe.get() >= 0 && ::connect(probe.get(), raw, sizeof *address) == 0;
      const int probeError = connected ? 0 : errno;
      stale = !connected && probeError == ECONNREFUSED;
      if (connected) {
        return std::unexpected(Error{Error::Case::hostRunning, "another widget host is listening on " + path.string()});
      }
      if (!stale) return systemError("connect " + path.string() + ": " + std::strerror(probeError));
    }
    if (!stale || ::unlink(path.c_str()) != 0 || ::bind(socket.get(), raw, sizeof *address) != 0) {
      return systemError("bind " + path.string() + ": " + std::strerror(stale ? errno : error));
    }
  }
  struct stat bound {};
  if (::lstat(path.c_str(), &bound) != 0 || !S_ISSOCK(bound.st_mode)) {
    return systemError("bind " + path.string() + ": " + std::strerror(errno));
  }
  return std::make_unique<SocketListener>(path, std::move(socket), bound.st_ino, std::move(lock));
}

}  // namespace linux_socket

std::expected<std::unique_ptr<WidgetReloadListener>, Error> WidgetReloadListener::listen() {
  const auto path = linux_socket::widgetHostSocketPath();
  if (!path) return std::unexpected(Error{Error::Case::noRuntimeFolder, "XDG_RUNTIME_DIR is not set to an absolute folder and /run/user/" + std::to_string(::getuid()) + " is not this user's mode-700 folder"});
  return linux_socket::listenAt(*path);
}

}  // namespace vondrel::platform
