// Both ends of the reload requests on Linux: the reloader's datagrams and the host's listener.
#include <gtest/gtest.h>
#include <poll.h>
#include <atomic>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "common/descriptor.h"
#include "platform/testing/datagram_receiver.h"
#include "platform/widget_reload_listener.h"
#include "platform/widget_reloader.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"
#include "widget_host_socket_linux.h"
#include "xdg_linux.h"

namespace vondrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Error = WidgetReloadListener::Error;

// Every test here runs against a socket path inside its own temporary folder. The members are
// destroyed in reverse order, so `env_` goes before `dir_`.
class ReloadSocket : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_RUNTIME_DIR", dir_.path().string()); }
  fs::path socketPath() const { return dir_ / "vondrel-notes" / "widget-host.sock"; }

  vondrel::testing::TempDir dir_;
  vondrel::testing::ScopedEnvironment env_;
};

TEST_F(ReloadSocket, ListenerReceivesEachRequestInOrder) {
  // Checked before anything is sent, so that the test stops here if requests would go anywhere but
  // the temporary folder.
  ASSERT_EQ(linux_socket::widgetHostSocketPath(), socketPath());
  testing::DatagramReceiver host;
  auto& reloader = WidgetReloader::platformDefault();
  reloader.reloadTimelines("First");
  reloader.reloadTimelines("Second");
  EXPECT_EQ(host.receive(2, 2s), (std::vector<std::string>{"First", "Second"}));
  // Masking with `perms::all` drops set-id and sticky bits; what is left must be exactly 0700, so
  // group and others have no access to the folder.
  EXPECT_EQ(fs::status(socketPath().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ReloadSocket, NoHostOrNoRuntimeFolderIsSilentlyFine) {
  WidgetReloader::platformDefault().reloadTimelines("Nobody");
  env_.set("XDG_RUNTIME_DIR", "relative");
  // Without a usable XDG_RUNTIME_DIR both ends fall back to the user's own /run/user folder, or
  // to nothing where it does not qualify.
  const auto fallback = xdg::userRunFolder();
  EXPECT_EQ(linux_socket::widgetHostSocketPath(),
            fallback ? std::optional(*fallback / "vondrel-notes" / "widget-host.sock") : std::nullopt);
  // Where the fallback qualifies, the steps below would reach the user's real runtime folder, and
  // `listen` would have no cause to report `noRuntimeFolder`.
  if (fallback) return;
  WidgetReloader::platformDefault().reloadTimelines("Nobody");
  EXPECT_EQ(WidgetReloadListener::listen().error().kind, Error::Case::noRuntimeFolder);
  env_.unset("XDG_RUNTIME_DIR");
  WidgetReloader::platformDefault().reloadTimelines("Nobody");
}

// The folder must be named after the numeric uid, be a real directory, belong to the user and have
// mode 0700 exactly. Each case breaks one of these, except "mode 700", which shows that the rest
// can pass.
TEST(UserRunFolder, OnlyTheUsersOwnPrivateFolderQualifies) {
  const vondrel::testing::TempDir base;
  const auto own = base / std::to_string(::getuid());
  struct Case {
    const char* what;
    std::function<void()> make;
    bool qualifies;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, false},
      {"mode 700", [&] { fs::create_directory(own); fs::permissions(own, fs::perms::owner_all); }, true},
      {"mode 755", [&] { fs::create_directory(own); fs::permissions(own, fs::perms(0755)); }, false},
      {"mode 1700", [&] { fs::create_directory(own); fs::permissions(own, fs::perms(01700)); }, false},
      {"a file", [&] { std::ofstream(own.string()).put('x'); fs::permissions(own, fs::perms::owner_all); }, false},
      {"a link to a mode-700 folder",
       [&] {
         // The link's target would qualify by type, mode and owner, so only a check that looks at
         // the entry itself, without following it, can refuse this case.
         fs::create_directory(base / "real");
         fs::permissions(base / "real", fs::perms::owner_all);
         fs::create_directory_symlink(base / "real", own);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // `remove_all` deletes a link but not what it points to, so "real" has to be removed
    // separately. Neither call fails when the path does not exist, as in the first round.
    fs::remove_all(own);
    fs::remove_all(base / "real");
    c.make();
    EXPECT_EQ(xdg::userRunFolder(base.path()), c.qualifies ? std::optional(own) : std::nullopt);
  }
  // Another user's folder: the uid is right, the owner is not.
  fs::remove_all(own);
  fs::create_directory(own);
  fs::permissions(own, fs::perms::owner_all);
  // Giving a folder away takes root. For other users the call is expected to fail with -1 and the
  // ownership check below is left out.
  ASSERT_EQ(::chown(own.c_str(), ::getuid() + 1, ::getgid()), ::getuid() == 0 ? 0 : -1);
  if (::getuid() == 0) {
    EXPECT_FALSE(xdg::userRunFolder(base.path()));
  }
}

TEST_F(ReloadSocket, OneListenerAtATimeAStaleSocketIsReplacedAndTheOwnFileRemoved) {
  // A socket file left by a host that ended.
  ASSERT_TRUE(fs::create_directories(socketPath().parent_path()));
  {
    const auto address = linux_socket::socketAddress(socketPath());
    // `bind` creates the socket file, and closing the descriptor does not unlink it. After this
    // block the file is still there with no socket behind it, as after a host that was killed.
    const files::Descriptor stale(::socket(AF_UNIX, SOCK_DGRAM, 0));
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
  }
  {
    auto first = WidgetReloadListener::listen();
    ASSERT_TRUE(first) << first.error().message;
    // `first` is still alive here, so this attempt meets a live host and not the stale file that
    // `first` replaced.
    const auto second = WidgetReloadListener::listen();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, Error::Case::hostRunning);
    EXPECT_EQ(second.error().message, "another widget host is listening on " + socketPath().string());
    // With nothing queued, `receive` gives an empty list and does not wait.
    EXPECT_TRUE((*first)->receive().empty());
  }
  // `first` ended with the block above and must have taken its file along. `symlink_status` looks
  // at the entry itself, so even a dangling link would count as left over.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath())));

  // A host whose socket file was removed still holds the lock: no second host listens beside it
  // until it ends, and it leaves its successor's file alone.
  auto replaced = WidgetReloadListener::listen();
  ASSERT_TRUE(replaced);
  // With the file gone, its name is free to bind again, so the refusal on the next line can only
  // come from the lock.
  fs::remove(socketPath());
  EXPECT_FALSE(WidgetReloadListener::listen());
  // Resets the `unique_ptr` inside the `expected`, which ends the host and lets go of its lock
  // before the successor tries.
  replaced->reset();
  auto successor = WidgetReloadListener::listen();
  ASSERT_TRUE(successor);
  EXPECT_TRUE(fs::exists(fs::symlink_status(socketPath())));
}

TEST_F(ReloadSocket, HostsRacingForAStaleSocketLeaveExactlyOneListening) {
  for (int round = 0; round < 20; ++round) {
    // `create_directories` gives false for a folder that is already there, as in every round after
    // the first, hence the second condition.
    ASSERT_TRUE(fs::create_directories(socketPath().parent_path()) || fs::exists(socketPath().parent_path()));
    {
      const auto address = linux_socket::socketAddress(socketPath());
      const files::Descriptor stale(::socket(AF_UNIX, SOCK_DGRAM, 0));
      // `bind` fails if the path exists, so each round also checks that the previous round's
      // listener removed its file when it was destroyed.
      ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
    }
    // One slot per thread. The vector is not resized while the threads run, so each writes its own
    // element without a lock.
    std::vector<std::unique_ptr<WidgetReloadListener>> listeners(8);
    {
      // The threads are joined when this vector goes out of scope, so the slots are read only
      // after every attempt has finished.
      std::vector<std::jthread> hosts;
      for (auto& listener : listeners) {
        hosts.emplace_back([&listener] {
          // Moving the winner into its slot keeps it listening until the count. If it ended with
          // its thread, a slower host could listen after it and the race would prove nothing.
          if (auto listening = WidgetReloadListener::listen()) listener = std::move(*listening);
        });
      }
    }
    const auto listening = std::count_if(listeners.begin(), listeners.end(), [](const auto& l) { return l != nullptr; });
    ASSERT_EQ(listening, 1) << "round " << round;
    // The one that listens gets the requests.
    WidgetReloader::platformDefault().reloadTimelines("Kind");
    for (auto& listener : listeners) {
      if (listener) {
        // `receive` does not wait, so the request must already be in the socket's queue when
        // `reloadTimelines` returns.
        EXPECT_EQ(listener->receive(), std::vector<std::string>{"Kind"});
      }
    }
  }
}

TEST_F(ReloadSocket, AFloodIsReadInBoundedBatches) {
  auto listener = WidgetReloadListener::listen();
  ASSERT_TRUE(listener) << listener.error().message;
  // Senders that wait for room in the socket's queue keep it full for as long as they send.
  constexpr int kSenders = 4, kEach = 5000;
  std::atomic<int> sent = 0;
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // `s` is captured by value because the loop goes on changing it while the threads start.
    senders.emplace_back([&, s] {
      const auto address = linux_socket::socketAddress(socketPath());
      const files::Descriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const std::string kind = s % 2 == 0 ? "A" : "B";
      for (int i = 0; i < kEach; ++i) {
        // The socket is blocking, so a full queue makes the sender wait and no request is dropped.
        // `sent` therefore counts requests that were really queued.
        if (::sendto(socket.get(), kind.data(), kind.size(), 0, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) < 0) {
          return;
        }
        ++sent;
      }
    });
  }
  while (sent < 5) std::this_thread::yield();
  const auto kinds = (*listener)->receive();
  // One call reads a bounded batch and returns while the flood goes on.
  EXPECT_LT(sent.load(), kSenders * kEach);
  EXPECT_GE(kinds.size(), 1u);
  EXPECT_LE(kinds.size(), linux_socket::requestsPerReceive);
  // Reads on until all senders are done and the queue is empty. Without this, senders waiting for
  // room would never finish, and joining them at the end of the test would hang.
  for (pollfd ready{(*listener)->descriptor(), POLLIN, 0}; sent < kSenders * kEach || ::poll(&ready, 1, 0) > 0;) {
    (void)(*listener)->receive();
  }
}

TEST_F(ReloadSocket, AStaleSocketOfAnotherUserIsReportedAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
  ASSERT_TRUE(fs::create_directories(socketPath().parent_path()));
  {
    const auto address = linux_socket::socketAddress(socketPath());
    const files::Descriptor stale(::socket(AF_UNIX, SOCK_DGRAM, 0));
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
  }
  // `lchown` changes the entry itself and does not follow a link.
  ASSERT_EQ(::lchown(socketPath().c_str(), 65534, 65534), 0);
  const auto listener = WidgetReloadListener::listen();
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().kind, Error::Case::system);
  EXPECT_EQ(listener.error().message, socketPath().string() + " is a socket of another user (uid 65534), not a widget host of this user");
  // The refused `listen` must leave the other user's file in place.
  EXPECT_TRUE(fs::exists(fs::symlink_status(socketPath())));
}

}  // namespace
}  // namespace vondrel::platform
