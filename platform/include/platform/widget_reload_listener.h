// The widget host's end of the reload requests that WidgetReloader sends: "draw the widgets of
// this kind again".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vondrel::platform {

class WidgetReloadListener {
 public:
  struct Error {
    enum class Case {
      noRuntimeFolder,  // the platform gives no place to listen (Linux: XDG_RUNTIME_DIR unset or relative)
      hostRunning,      // another host already listens there
      system,           // any other failure; `message` names it
    };
    Case kind;
    std::string message;
  };

  virtual ~WidgetReloadListener() = default;

  // A descriptor that is readable while requests wait, for poll() or a main loop; owned by the
  // listener.
  virtual int descriptor() const = 0;
  // The kinds of the requests waiting now, in order of arrival, without waiting (empty when
  // none). A call reads a bounded batch (Linux: 64); when more wait, the descriptor stays
  // readable, so a caller that serves each batch (one drawing per kind) keeps drawing through a
  // flood. Requests are not checked against the known kinds.
  virtual std::vector<std::string> receive() = 0;

  // Starts listening where every WidgetReloader of this user sends. Linux: binds the Unix
  // datagram socket "$XDG_RUNTIME_DIR/vondrel-notes/widget-host.sock", its folder made or set to
  // mode 700 and owned by this user, while holding an flock on "widget-host.sock.lock" beside it
  // for the listener's life; a socket file that nobody listens on is replaced, one with a live
  // listener (or a lock held by another host) is `hostRunning`, one of another user is a `system`
  // error that says so. The socket file is removed when the listener is destroyed, unless another
  // listener has replaced it meanwhile. Call from one thread at a time.
  static std::expected<std::unique_ptr<WidgetReloadListener>, Error> listen();
};

}  // namespace vondrel::platform
