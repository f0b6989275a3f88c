// Reload requests to the widget host: "draw the widgets of this kind again".
#pragma once

#include <span>
#include <string_view>

namespace vondrel::platform {

class WidgetReloader {
 public:
  virtual ~WidgetReloader() = default;

  // Asks the host to renew the timelines of every placed widget of `kind`, and returns at once.
  // Gives no result: a kind with no placed widget, or no host at all, is silently ignored.
  // Safe to call from any thread.
  virtual void reloadTimelines(std::string_view kind) = 0;
  // The same for each of `kinds`, in order; a backend may share the work of one call among them.
  virtual void reloadTimelines(std::span<const std::string_view> kinds) {
    for (const auto kind : kinds) reloadTimelines(kind);
  }

  // The platform's reloader, whose requests reach WidgetReloadListener::listen(). Linux: one
  // datagram holding the kind, sent without blocking to the Unix socket
  // "$XDG_RUNTIME_DIR/vondrel-notes/widget-host.sock", from a socket made
  // for the call and closed before it returns (nothing is kept between calls).
  static WidgetReloader& platformDefault();
};

}  // namespace vondrel::platform
