// The production key store against a real Secret Service: a session bus and a gnome-keyring
// daemon of the test's own, met through the programs as the application and the widget host
// start them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <memory>
#include <thread>

#include "common/base64url.h"
#include "common/files.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace vondrel::platform {
namespace {

namespace fs = std::filesystem;
using vondrel::testing::ChildProcess;
using vondrel::testing::ProcessResult;
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

const std::string kBridge = VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH;
const std::string kIntents = VONDREL_VONDRELNOTESINTENTS_PATH;
const std::string kWidgetHost = VONDREL_VONDRELNOTESWIDGET_PATH;

std::string snapshotOf(const std::string& taskId) {
  return R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":[{"id":")" + taskId +
         R"(","title":"Milch","overdue":false,"priority":1}],"notes":[]})";
}

// A session bus that activates nothing (so no provider and no prompter appears unasked), and a
// keyring daemon on it that the test starts, locks by restarting, and stops.
class KeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"home", "data", "run"}) fs::create_directories(dir_ / folder);
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (dir_ / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()},
        options());
    for (int i = 0; i < 500 && !fs::exists(dir_ / "bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(dir_ / "bus"));
  }

  // The daemon takes its home and data folder from this environment, all inside the test folder.
  Environment environment() const {
    return {{"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "bus").string()},
            // The daemon ends itself when its system bus goes away, and other tests stop theirs.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-system-bus").string()},
            {"VONDREL_NOTES_WIDGET_DIR", ""},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }
  vondrel::testing::ProcessOptions options(std::string input = {}, const Environment& changes = {}) const {
    vondrel::testing::ProcessOptions o;
    o.input = std::move(input);
    o.environment = environment();
    o.environment.insert(o.environment.end(), changes.begin(), changes.end());
    return o;
  }

  // Starts the keyring daemon, unlocked with the login password or left locked.
  void startKeyring(bool unlocked) {
    keyring_.reset();
    // Its messages go to a log in the test folder, shown when a test fails.
    const std::string daemon = std::string("exec /usr/bin/gnome-keyring-daemon --foreground --components=secrets") +
                               (unlocked ? " --unlock" : "") + " 2>>" + (dir_ / "keyring.log").string();
    keyring_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", daemon},
                                              options(unlocked ? "login password" : ""));
    for (int i = 0; i < 500 && !keyringAnswers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(keyringAnswers());
  }
  void stopKeyring() {
    if (!keyring_) return;
    keyring_->signal(SIGTERM);
    keyring_->wait();
    keyring_.reset();
  }
  bool keyringAnswers() const {
    const auto reply = run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
    return reply.out.find("boolean true") != std::string::npos;
  }

  ProcessResult run(const std::vector<std::string>& argv, std::string input = {}, const Environment& changes = {}) const {
    return vondrel::testing::runProcess(argv, options(std::move(input), changes));
  }
  ProcessResult bridge(const std::vector<std::string>& arguments, std::string input = {},
                       const Environment& changes = {}) {
    std::vector<std::string> argv{kBridge};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = run(argv, std::move(input), changes);
    outputs_.push_back(result.out + result.err);
    return result;
  }
  std::string keyStatus(const Environment& changes = {}) {
    const auto status = bridge({"key-status"}, {}, changes);
    EXPECT_EQ(status.exitStatus, 0) << status.err;
    return status.out;
  }

  // The items of the snapshot key in the keyring, as secret-tool lists them.
  std::string keyringItems() const {
    const auto found = run({"/usr/bin/secret-tool", "search", "--all", "service", "com.vondrel.notes.widget.snapshot"});
    return found.out + found.err;
  }
  // The key's base64url text in the keyring.
  std::string keyringSecret() const {
    return run({"/usr/bin/secret-tool", "lookup", "service", "com.vondrel.notes.widget.snapshot", "account",
                "snapshot-key"})
        .out;
  }
  std::vector<fs::path> fileKeys() const {
    std::vector<fs::path> keys;
    std::error_code error;
    for (fs::directory_iterator it(dir_ / "data" / "vondrel-notes" / "keychain", error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().extension() == ".key") keys.push_back(it->path());
    }
    return keys;
  }

  // Neither any output so far nor any file outside the keyring's own holds the key, raw or as text.
  void expectKeyNowhereElse(const std::string& text) {
    const auto bytes = base64url::decode(text).value_or(std::vector<std::uint8_t>{});
    ASSERT_EQ(bytes.size(), 32u) << text;
    const std::string raw(bytes.begin(), bytes.end());
    for (const auto& output : outputs_) {
      EXPECT_EQ(output.find(text), std::string::npos);
      EXPECT_EQ(output.find(raw.substr(0, 16)), std::string::npos);
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file() || entry.path().parent_path() == dir_ / "data" / "keyrings") continue;
      const auto content = files::readFile(entry.path()).value_or("");
      EXPECT_EQ(content.find(text), std::string::npos) << entry.path();
      EXPECT_EQ(content.find(raw.substr(0, 16)), std::string::npos) << entry.path();
    }
  }

  void TearDown() override {
    if (!HasFailure()) return;
    std::printf("keyring daemon's log:\n%s\n", files::readFile(dir_ / "keyring.log").value_or("").c_str());
    if (keyring_) {
      const bool running = ::kill(keyring_->pid(), SIGTERM) == 0;
      std::printf("keyring daemon %s, exit status %d\n", running ? "signalled" : "gone", keyring_->wait());
      keyring_.reset();
    }
  }

  vondrel::testing::TempDir dir_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
  std::vector<std::string> outputs_;
};

TEST_F(KeyringSession, FirstWriteCreatesTheItemInTheKeyringAndLaterRunsFindIt) {
  startKeyring(true);
  EXPECT_EQ(keyStatus(), R"({"backend":"secret-service","key":false,"locked":false})" "\n");
  EXPECT_EQ(keyringItems(), "");  // key-status made no key

  ASSERT_EQ(bridge({"write-snapshot"}, snapshotOf("t1")).exitStatus, 0);
  EXPECT_EQ(keyStatus(), R"({"backend":"secret-service","key":true,"locked":false})" "\n");
  EXPECT_EQ(bridge({"read-snapshot"}).out, snapshotOf("t1"));
  EXPECT_EQ(run({kIntents, "perform", "CompleteVondrelTaskIntent", "--taskID", "nobody"}).exitStatus, 0);

  const std::string items = keyringItems();
  for (const char* line : {"label = Vondrel Notes widget snapshot key", "schema = com.vondrel.notes.widget.snapshot",
                           "attribute.service = com.vondrel.notes.widget.snapshot", "attribute.account = snapshot-key",
                           "attribute.access-group = Z9KD4HT1WM.com.vondrel.notes.widget"}) {
    EXPECT_NE(items.find(line), std::string::npos) << line << " in " << items;
  }
  EXPECT_TRUE(fileKeys().empty());
  const std::string secret = keyringSecret();
  EXPECT_EQ(secret.size(), 43u);  // 32 bytes as base64url text
  expectKeyNowhereElse(secret);
}

TEST_F(KeyringSession, AFileKeyMovesIntoTheKeyringOnceItIsReachable) {
  const Environment noBus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}};
  ASSERT_EQ(bridge({"write-snapshot"}, snapshotOf("t1"), noBus).exitStatus, 0);
  ASSERT_EQ(fileKeys().size(), 1u);
  const fs::path keyFile = fileKeys().front();
  const std::string fileKey = files::readFile(keyFile).value();
  EXPECT_EQ(keyStatus(noBus), R"({"backend":"file","key":true,"locked":false})" "\n");

  startKeyring(true);
  EXPECT_EQ(keyStatus(), R"({"backend":"file","key":true,"locked":false})" "\n");  // looking moves nothing
  EXPECT_EQ(bridge({"read-snapshot"}).out, snapshotOf("t1"));  // sealed under the file key, which moved
  EXPECT_TRUE(fileKeys().empty());
  const std::string secret = keyringSecret();
  EXPECT_EQ(base64url::decode(secret).value(), std::vector<std::uint8_t>(fileKey.begin(), fileKey.end()));
  EXPECT_EQ(keyStatus(), R"({"backend":"secret-service","key":true,"locked":false})" "\n");
  // A move cut short between the store and the deletion leaves the file; the next run removes it.
  ASSERT_TRUE(files::createFileExclusively(keyFile, fileKey, 0600));
  EXPECT_EQ(bridge({"read-snapshot"}).out, snapshotOf("t1"));
  EXPECT_TRUE(fileKeys().empty());

  expectKeyNowhereElse(secret);
}

// Once the key has lived in the keyring, a session that cannot reach it (the keyring restarting,
// KeePassXC closed, a terminal without the session's bus) fails instead of making a second key
// that the keyring's would later shut out.
TEST_F(KeyringSession, AKeyringOutOfReachFailsTheWriteInsteadOfMakingASecondKey) {
  startKeyring(true);
  ASSERT_EQ(bridge({"write-snapshot"}, snapshotOf("t1")).exitStatus, 0);
  const std::string secret = keyringSecret();
  stopKeyring();

  const Environment noBus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}};
  for (const auto& changes : {Environment{}, noBus}) {
    const auto write = bridge({"write-snapshot"}, snapshotOf("t2"), changes);
    EXPECT_EQ(write.exitStatus, 1);
    EXPECT_EQ(write.err, "VondrelNotesWidgetBridge: write-snapshot: keychain status -25291: the keyring that holds the "
                         "key cannot be reached\n");
    EXPECT_EQ(bridge({"read-snapshot"}, {}, changes).exitStatus, 1);
    const auto widget = run({kWidgetHost, "inspect", "--kind", "VondrelNotesTasksWidget"}, {}, changes);
    EXPECT_NE(widget.out.find("Gesperrt"), std::string::npos) << widget.out;
  }
  EXPECT_TRUE(fileKeys().empty());

  startKeyring(true);
  EXPECT_EQ(bridge({"read-snapshot"}).out, snapshotOf("t1"));
  EXPECT_EQ(keyringSecret(), secret);
  expectKeyNowhereElse(secret);
}

// A provider that takes the keyring's name and then never answers costs a run the documented
// bound of a keyring call, and the widget host, which reads the keyring off its main loop, shows
// its windows and ends on SIGTERM without waiting for it.
TEST_F(KeyringSession, AKeyringThatNeverAnswersCostsTheCallLimitAndNeverHoldsTheWidgets) {
  startKeyring(true);
  ASSERT_EQ(bridge({"write-snapshot"}, snapshotOf("t1")).exitStatus, 0);
  stopKeyring();
  ChildProcess silent({"/usr/bin/python3", VONDREL_SILENT_SECRET_SERVICE}, options());
  for (int i = 0; i < 500 && !keyringAnswers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(keyringAnswers());

  using Clock = std::chrono::steady_clock;
  for (const auto& [command, input] : std::vector<std::pair<std::string, std::string>>{
           {"read-snapshot", ""}, {"write-snapshot", snapshotOf("t2")}}) {
    SCOPED_TRACE(command);
    const auto began = Clock::now();
    const auto ran = bridge({command}, input);
    const auto took = Clock::now() - began;
    EXPECT_EQ(ran.exitStatus, 1);
    EXPECT_NE(ran.err.find("keychain status -36"), std::string::npos) << ran.err;
    // 5 s for the call and a little for the rest (D-Bus's own default would be 25 s per call).
    EXPECT_LT(took, std::chrono::milliseconds(7500));
    std::printf("[ figures  ] keyring that never answers: %s took %lld ms\n", command.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  EXPECT_TRUE(fileKeys().empty());

  auto xvfb = vondrel::testing::Xvfb::start();
  ASSERT_TRUE(xvfb);
  const Environment display{{"DISPLAY", xvfb->display()}, {"GDK_BACKEND", "x11"}};
  const auto began = Clock::now();
  ChildProcess host({kWidgetHost, "desktop"}, options({}, display));
  auto windows = [&] {
    const std::string found =
        run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^VondrelNotes.*Widget$"}, {}, display).out;
    return std::count(found.begin(), found.end(), '\n');
  };
  while (windows() < 3 && Clock::now() - began < std::chrono::seconds(4)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto shown = Clock::now() - began;
  EXPECT_EQ(windows(), 3);
  EXPECT_LT(shown, std::chrono::milliseconds(2500));
  std::printf("[ figures  ] keyring that never answers: three widget windows shown after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shown).count()));
  const auto stopping = Clock::now();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
  const auto ended = Clock::now() - stopping;
  EXPECT_LT(ended, std::chrono::milliseconds(1500));
  std::printf("[ figures  ] keyring that never answers: the host ended %lld ms after SIGTERM\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended).count()));
}

// Two keys can still meet: one left in a file from before the keyring was known to hold the key,
// or two keyring items that a provider lists in varying order. The one that opens the snapshot
// wins every time, and the other goes once the snapshot is sealed under the winner.
TEST_F(KeyringSession, OfTwoKeysTheOneThatOpensTheSnapshotWinsAndTheOtherGoes) {
  startKeyring(true);
  ASSERT_EQ(bridge({"write-snapshot"}, snapshotOf("t1")).exitStatus, 0);
  const std::string first = keyringSecret();
  stopKeyring();
  // Without the note that the key lives in the keyring, a session without it seals under a file key.
  for (const auto& note : fs::directory_iterator(dir_ / "data" / "vondrel-notes" / "keychain")) {
    if (note.path().extension() == ".in-keyring") fs::remove(note.path());
  }
  const Environment noBus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}};
  ASSERT_EQ(bridge({"write-snapshot"}, snapshotOf("t2"), noBus).exitStatus, 0);
  ASSERT_EQ(fileKeys().size(), 1u);
  const std::string fileKey = files::readFile(fileKeys().front()).value();

  startKeyring(true);
  EXPECT_EQ(bridge({"read-snapshot"}).out, snapshotOf("t2"));
  EXPECT_TRUE(fileKeys().empty());
  const std::string winner = keyringSecret();
  EXPECT_EQ(base64url::decode(winner).value(), std::vector<std::uint8_t>(fileKey.begin(), fileKey.end()));
  EXPECT_NE(winner, first);

  // A second keyring item (an extra attribute keeps the store from replacing the first).
  const std::string other = base64url::encode(std::vector<std::uint8_t>(32, 7));
  const auto stored = run({"/usr/bin/secret-tool", "store", "--label=other", "service", "com.vondrel.notes.widget.snapshot",
                           "account", "snapshot-key", "access-group", "Z9KD4HT1WM.com.vondrel.notes.widget", "copy", "1"},
                          other);
  ASSERT_EQ(stored.exitStatus, 0) << stored.err;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bridge({"read-snapshot"}).out, snapshotOf("t2"));
  EXPECT_EQ(keyringItems().find("label = other"), std::string::npos) << keyringItems();
  EXPECT_EQ(keyringSecret(), winner);
  expectKeyNowhereElse(winner);
}

TEST_F(KeyringSession, ALockedKeyringIsAFailureOfItsOwnAndNeverLeadsToANewKey) {
  startKeyring(true);
  ASSERT_EQ(bridge({"write-snapshot"}, snapshotOf("t1")).exitStatus, 0);
  const std::string secret = keyringSecret();
  const fs::path emptyPng = dir_ / "empty.png", lockedPng = dir_ / "locked.png";
  const std::vector<std::string> render{kWidgetHost, "render", "--kind", "VondrelNotesTasksWidget", "--now",
                                        "2025-03-14T09:00:00Z", "--out"};
  auto renderTo = [&](const fs::path& png, const Environment& changes) {
    auto argv = render;
    argv.push_back(png.string());
    return run(argv, {}, changes).exitStatus;
  };
  ASSERT_EQ(renderTo(emptyPng, {{"VONDREL_NOTES_WIDGET_DIR", (dir_ / "no-store").string()}}), 0);

  stopKeyring();
  startKeyring(false);  // the same keyring file, not unlocked this session
  // The keyring asks its prompter (absent here, so no prompt can show) for every unlock request.
  const fs::path calls = dir_ / "prompter-calls.txt";
  ChildProcess monitor({"/bin/sh", "-c",
                        "exec /usr/bin/dbus-monitor \"destination='org.gnome.keyring.SystemPrompter'\" > " +
                            calls.string()},
                       options());
  for (int i = 0; i < 500 && files::readFile(calls).value_or("").find("NameLost") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto prompts = [&] {
    const std::string seen = files::readFile(calls).value_or("");
    int count = 0;
    for (auto at = seen.find("member=BeginPrompting"); at != std::string::npos; at = seen.find("member=BeginPrompting", at + 1)) {
      ++count;
    }
    return count;
  };

  // The hosts never ask and never make a key: the intents host fails with one line, the widgets
  // draw the locked state, never the empty one.
  EXPECT_EQ(keyStatus(), R"({"backend":"secret-service","key":true,"locked":true})" "\n");
  const auto intent = run({kIntents, "perform", "CompleteVondrelTaskIntent", "--taskID", "t1"});
  EXPECT_EQ(intent.exitStatus, 1);
  EXPECT_EQ(intent.err,
            "VondrelNotesIntents: CompleteVondrelTaskIntent: keychain status -25308 (the keyring is locked)\n");
  outputs_.push_back(intent.err);
  ASSERT_EQ(renderTo(lockedPng, {}), 0);
  EXPECT_NE(files::readFile(lockedPng).value(), files::readFile(emptyPng).value());
  for (const auto& [locale, title] : std::vector<std::pair<std::string, std::string>>{
           {"de_DE.UTF-8", "\"Gesperrt\""}, {"en_GB.UTF-8", "\"Locked\""}}) {
    const auto tree = run({kWidgetHost, "inspect", "--kind", "VondrelNotesCombinedWidget"}, {},
                          {{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", locale}});
    EXPECT_NE(tree.out.find(title), std::string::npos) << locale << ": " << tree.out;
    EXPECT_NE(tree.out.find("vondrel-notes:\\/\\/\""), std::string::npos) << tree.out;  // a press opens the application
  }
  EXPECT_EQ(prompts(), 0);

  // The bridge asks; the prompt cannot be shown here, so it fails, and makes no key either.
  const auto read = bridge({"read-snapshot"});
  EXPECT_EQ(read.exitStatus, 1);
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(read.err, "VondrelNotesWidgetBridge: read-snapshot: keychain status -25308 (the keyring is locked)\n");
  EXPECT_EQ(bridge({"write-snapshot"}, snapshotOf("t2")).exitStatus, 1);
  for (int i = 0; i < 200 && prompts() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(prompts(), 2);

  EXPECT_TRUE(fileKeys().empty());
  stopKeyring();
  startKeyring(true);
  EXPECT_EQ(keyringSecret(), secret);
  EXPECT_EQ(bridge({"read-snapshot"}).out, snapshotOf("t1"));
  expectKeyNowhereElse(secret);
}

TEST_F(KeyringSession, WithoutAReachableKeyringTheFileKeyStoreHoldsTheKey) {
  struct Case {
    const char* situation;
    Environment changes;
  };
  const std::vector<Case> cases = {
      {"a bus without a keyring", {}},
      {"a dead bus address", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}}},
      {"no bus at all", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    fs::remove_all(dir_ / "data" / "vondrel-notes");
    fs::remove_all(dir_ / "data" / "group.com.vondrel.notes");
    ASSERT_EQ(bridge({"write-snapshot"}, snapshotOf("t1"), c.changes).exitStatus, 0);
    EXPECT_EQ(bridge({"read-snapshot"}, {}, c.changes).out, snapshotOf("t1"));
    EXPECT_EQ(keyStatus(c.changes), R"({"backend":"file","key":true,"locked":false})" "\n");
    EXPECT_EQ(fileKeys().size(), 1u);
  }
}

TEST_F(KeyringSession, OnlyTheKeyringPathLoadsTheKeyringLibrary) {
  startKeyring(true);
  struct Case {
    const char* situation;
    Environment changes;
    bool loads;
  };
  for (const auto& c : std::vector<Case>{
           {"test mode", {{"VONDREL_NOTES_WIDGET_DIR", (dir_ / "store").string()}}, false},
           {"production mode", {}, true},
       }) {
    SCOPED_TRACE(c.situation);
    Environment changes = c.changes;
    changes.emplace_back("LD_DEBUG", "libs");
    const auto written = bridge({"write-snapshot"}, snapshotOf("t1"), changes);
    EXPECT_EQ(written.exitStatus, 0);
    EXPECT_EQ(written.err.find("libsecret") != std::string::npos, c.loads);
    EXPECT_EQ(written.err.find("libglib") != std::string::npos, c.loads);
  }
}

TEST_F(KeyringSession, SixteenRacingFirstWritersSettleOnOneKeyringItem) {
  startKeyring(true);
  constexpr int kRounds = 12, kWriters = 16;
  int failedWrites = 0, extraItems = 0;
  for (int round = 0; round < kRounds; ++round) {
    run({"/usr/bin/secret-tool", "clear", "service", "com.vondrel.notes.widget.snapshot"});
    std::vector<ProcessResult> writes(kWriters);
    std::latch ready(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        writes[i] = run({kBridge, "write-snapshot"}, snapshotOf("w" + std::to_string(i)));
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& write : writes) {
      failedWrites += write.exitStatus != 0;
      EXPECT_EQ(write.err, "");
    }
    // Whichever write came last, its key is the one key there is.
    const auto read = bridge({"read-snapshot"});
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    const std::string items = keyringItems();
    std::size_t count = 0;
    for (auto at = items.find("label = "); at != std::string::npos; at = items.find("label = ", at + 1)) ++count;
    EXPECT_EQ(count, 1u) << items;
    extraItems += static_cast<int>(count) - 1;
    EXPECT_TRUE(fileKeys().empty());
  }
  std::printf("[ figures  ] keyring: %d rounds of %d first writers at once: %d failed writes, %d extra items\n", kRounds,
              kWriters, failedWrites, extraItems);
  EXPECT_EQ(failedWrites, 0);
}

}  // namespace
}  // namespace vondrel::platform
