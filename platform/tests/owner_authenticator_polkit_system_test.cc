// The polkit backend against the machine's real polkitd, with a real password prompt answered by
// a test agent. Needs root: it may start the system bus, installs the action's policy and
// creates a user; it undoes only what it did.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/random.h"
#include "owner_authenticator_polkit.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace vondrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vondrel::testing::runProcess;

constexpr char busFolder[] = "/run/dbus";
constexpr char busSocket[] = "/run/dbus/system_bus_socket";
constexpr char busAddress[] = "unix:path=/run/dbus/system_bus_socket";
constexpr char polkitName[] = "org.freedesktop.PolicyKit1";

bool socketAnswers(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void waitUntilGone(pid_t pid) {
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
}

// A private connection to the system bus, for asking the bus itself (never the process's shared
// one, whose closing would end this process).
class BusQuery {
 public:
  BusQuery() {
    connection_ = g_dbus_connection_new_for_address_sync(
        busAddress,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  BusQuery(const BusQuery&) = delete;
  BusQuery& operator=(const BusQuery&) = delete;
  ~BusQuery() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  // The process that owns `name` on the bus, or nothing.
  std::optional<pid_t> ownerPid(const char* name) {
    if (connection_ == nullptr) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

// The system bus on its default socket and polkitd on it, started when they are not running and
// stopped again (by process id) only then.
class SystemPolkit {
 public:
  SystemPolkit() {
    if (!socketAnswers(busSocket)) {
      fs::create_directories(busFolder);
      fs::remove(fs::path(busFolder) / "pid");
      fs::remove(busSocket);
      auto started = runProcess({"/bin/sh", "-c", "exec dbus-daemon --system --fork --print-pid 4 4>&1 >/dev/null 2>&1"});
      busPid_ = std::atoi(started.out.c_str());
      if (started.exitStatus != 0 || busPid_ <= 0) {
        error_ = "cannot start the system bus: " + started.err;
        return;
      }
    }
    polkitWasRunning_ = BusQuery().ownerPid(polkitName).has_value();
  }
  SystemPolkit(const SystemPolkit&) = delete;
  SystemPolkit& operator=(const SystemPolkit&) = delete;
  ~SystemPolkit() {
    if (!polkitWasRunning_) {
      if (auto pid = BusQuery().ownerPid(polkitName)) {
        ::kill(*pid, SIGTERM);
        waitUntilGone(*pid);
      }
    }
    if (busPid_ > 0) {
      ::kill(busPid_, SIGTERM);
      waitUntilGone(busPid_);
      // The bus leaves its pid file and socket behind, and a stale pid file stops the next start.
      std::error_code ignored;
      fs::remove(fs::path(busFolder) / "pid", ignored);
      fs::remove(busSocket, ignored);
    }
  }
  const std::string& error() const { return error_; }
  bool polkitWasRunning() const { return polkitWasRunning_; }

 private:
  pid_t busPid_ = 0;
  bool polkitWasRunning_ = true;
  std::string error_;
};

// The action's policy from the repository in polkitd's folder, put back as it was afterwards.
class InstalledPolicy {
 public:
  InstalledPolicy() : path_(fs::path(VONDREL_POLKIT_ACTIONS_DIR) / "com.vondrel.notes.unlock.policy") {
    if (fs::exists(path_)) previous_ = readText(path_);
    fs::copy_file(VONDREL_UNLOCK_POLICY_PATH, path_, fs::copy_options::overwrite_existing);
  }
  InstalledPolicy(const InstalledPolicy&) = delete;
  InstalledPolicy& operator=(const InstalledPolicy&) = delete;
  ~InstalledPolicy() {
    if (previous_) {
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << *previous_;
    } else {
      fs::remove(path_);
    }
  }

 private:
  fs::path path_;
  std::optional<std::string> previous_;
};

// An unprivileged user with a random password, removed afterwards.
class TemporaryUser {
 public:
  TemporaryUser() : name_("vondrel" + random::secureHex(4)), password_(random::secureHex(16)) {
    auto added = runProcess({"/usr/sbin/useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", name_});
    if (added.exitStatus != 0) {
      error_ = "useradd: " + added.err;
      return;
    }
    created_ = true;
    vondrel::testing::ProcessOptions options;
    options.input = name_ + ":" + password_ + "\n";
    auto set = runProcess({"/usr/sbin/chpasswd"}, options);
    if (set.exitStatus != 0) error_ = "chpasswd: " + set.err;
    if (const passwd* entry = ::getpwnam(name_.c_str())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    } else {
      error_ = "the new user cannot be found";
    }
  }
  TemporaryUser(const TemporaryUser&) = delete;
  TemporaryUser& operator=(const TemporaryUser&) = delete;
  ~TemporaryUser() {
    if (created_) runProcess({"/usr/sbin/userdel", name_});
  }
  const std::string& error() const { return error_; }
  const std::string& password() const { return password_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_, password_, error_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST(PolkitSystem, RealPromptsEndAsTheAgentAnswersThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: starts the system bus, installs a polkit policy, adds a user";

  SystemPolkit polkit;
  ASSERT_EQ(polkit.error(), "");
  InstalledPolicy policy;
  TemporaryUser user;
  ASSERT_EQ(user.error(), "");

  // polkitd notices a new policy file on its own, a moment later.
  auto root = makePolkitOwnerAuthenticator(unlockActionId);
  bool registered = false;
  for (int i = 0; i < 100 && !(registered = root->canEvaluate().has_value()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(registered) << "polkitd never registered the action";

  // The checker must be reachable for the unprivileged user, wherever the build lies.
  vondrel::testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path checker = dir / "polkit-owner-check";
  fs::copy_file(VONDREL_POLKIT_OWNER_CHECK_PATH, checker);

  struct Case {
    const char* mode;
    bool rightPassword;
    const char* action;
    const char* expected;
  };
  std::vector<Case> cases = {
      {"answer", true, unlockActionId, "success prompts=1"},
      {"answer", false, unlockActionId, "failed none prompts=1"},
      {"dismiss", true, unlockActionId, "failed -2 prompts=1"},
      {"cancel", true, unlockActionId, "failed -9 prompts=1"},
      {"none", true, unlockActionId, "unavailable prompts=0"},
      {"answer", true, "com.vondrel.notes.unregistered-test-action", "unavailable prompts=0"},
  };
  // Stopping polkitd mid-prompt is only fair to a polkitd this test brought up; the bus starts it
  // again on the next use.
  if (!polkit.polkitWasRunning()) cases.push_back({"vanish", true, unlockActionId, "failed -4 prompts=1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.rightPassword ? "" : " wrong password") + " " + c.action);
    vondrel::testing::ProcessOptions options;
    options.input = (c.rightPassword ? user.password() : "wrong-" + user.password()) + "\n";
    auto run = runProcess({VONDREL_POLKIT_TEST_AGENT_PATH, c.mode, "/usr/bin/setpriv",
                           "--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()),
                           "--clear-groups", checker.string(), c.action},
                          options);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, std::string(c.expected) + "\n") << run.err;
    EXPECT_EQ(run.out.find(user.password()), std::string::npos);
  }
}

}  // namespace
}  // namespace vondrel::platform
