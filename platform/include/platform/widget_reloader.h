// Reload requests to the widget host: "draw the widgets of this kind again".
#pragma once

#include <string_view>

namespace vondrel::platform {

class WidgetReloader {
 public:
  virtual ~WidgetReloader() = default;

  // Asks the host to renew the timelines of every placed widget of `kind`, and returns at once.
  // Gives no result: a kind with no placed widget, or no host at all, is silently ignored.
  // Safe to call from any thread.
  virtual void reloadTimelines(std::string_view kind) = 0;

  // The platform's reloader, whose requests reach WidgetReloadListener::listen(). Linux: one
  // datagram holding the kind, sent without blocking to the Unix socket
  // "$XDG_RUNTIME_DIR/vondrel-notes/widget-host.sock".
  static WidgetReloader& platformDefault();
};

}  // namespace vondrel::platform
