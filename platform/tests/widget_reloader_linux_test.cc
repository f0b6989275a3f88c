#include <gtest/gtest.h>

#include "platform/testing/datagram_receiver.h"
#include "platform/widget_reloader.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"

namespace vondrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(SocketWidgetReloader, SendsOneDatagramPerRequestInOrder) {
  vondrel::testing::TempDir dir;
  vondrel::testing::ScopedEnvironment env;
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  ASSERT_EQ(widgetHostSocketPath(), dir / "vondrel-notes" / "widget-host.sock");
  testing::DatagramReceiver host(*widgetHostSocketPath());

  auto& reloader = WidgetReloader::platformDefault();
  reloader.reloadTimelines("First");
  reloader.reloadTimelines("Second");
  EXPECT_EQ(host.receive(2, 2s), (std::vector<std::string>{"First", "Second"}));
}

TEST(SocketWidgetReloader, NoHostOrNoRuntimeFolderIsSilentlyFine) {
  vondrel::testing::TempDir dir;
  vondrel::testing::ScopedEnvironment env;
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  WidgetReloader::platformDefault().reloadTimelines("Nobody");
  env.set("XDG_RUNTIME_DIR", "relative");
  EXPECT_FALSE(widgetHostSocketPath());
  WidgetReloader::platformDefault().reloadTimelines("Nobody");
  env.unset("XDG_RUNTIME_DIR");
  WidgetReloader::platformDefault().reloadTimelines("Nobody");
}

}  // namespace
}  // namespace vondrel::platform
