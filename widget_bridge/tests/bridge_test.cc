// The bridge as the application meets it: a process with arguments, standard input, standard
// output, standard error and an exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "common/files.h"
#include "widget_store/records.h"
#include "platform/testing/datagram_receiver.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProcessResult;

// The text has to be in exactly the form the encoder writes (member order, "\/" for a slash, "ü"
// unescaped), because tests compare the bytes read back with it.
const std::string kSnapshot =
    R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":[{"id":"t1","title":"Milch \/ Brot","dueAt":"2025-03-15T09:00:00Z","overdue":false,"priority":1}],"notes":[{"id":"n1","title":"Idee","excerpt":"Grüße","modifiedAt":"2025-03-13T10:00:00Z"}]})";

// Each test gets a fresh fixture, hence its own temporary folder, and the paths in the environment
// below all lie inside it. Nothing carries over from one test to the next, but several runs within
// one test share the store, which is how a write is followed by a read.
class BridgeProcess : public ::testing::Test {
 protected:
  // Runs the bridge with `arguments`, or, `asGiven`, the whole command line `arguments`.
  ProcessResult bridge(std::vector<std::string> arguments, std::string input = "", bool closeOutput = false,
                       bool asGiven = false) {
    // The program path becomes argument zero, so an empty list runs the bridge without a command
    // word. With `asGiven` the caller names the program itself, as the test does that starts the
    // bridge through setpriv.
    if (!asGiven) arguments.insert(arguments.begin(), VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH);
    testing::ProcessOptions options;
    options.input = std::move(input);
    options.closeOutput = closeOutput;
    options.environment = environment_;
    return testing::runProcess(arguments, options);
  }
  // Only names the folder and never creates it, so a test can check that a command left the store
  // untouched by checking that the folder is absent.
  fs::path store() const { return dir_ / "store"; }

  // Declared before `environment_`, whose initializer already reads it; members are initialized in
  // the order of their declaration.
  testing::TempDir dir_;
  // Tests change a variable by appending a second pair with the same name instead of editing the
  // first, so they rely on the later pair winning.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_{
      {"VONDREL_NOTES_WIDGET_DIR", (dir_ / "store").string()},
      {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
      {"XDG_DATA_HOME", (dir_ / "data").string()},
      // No keyring answers on a dead bus, so production mode keeps its key in the file key store.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
  };
};

TEST_F(BridgeProcess, UnknownOrMissingCommandWordIsAUsageError) {
  // Words are compared whole and case-sensitively, so "Reload" and "read-snapshot " with its
  // trailing space match nothing. A missing word and an empty one both reach the comparison as
  // empty text.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"Reload"}, {""}, {"read-snapshot "}, {"nope", "x"}}) {
    const auto run = bridge(arguments);
    EXPECT_EQ(run.exitStatus, 64);
    EXPECT_EQ(run.err, "Unbekannter Befehl.\n");
    EXPECT_EQ(run.out, "");
  }
  // The word is refused before any store function is called, so not even the folder appears.
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(BridgeProcess, ReloadSendsThreeRequestsInOrderAndTouchesNoStore) {
  // The receiver has to exist before the bridge runs: a reload without a host also succeeds, so
  // requests sent earlier would be lost without a sign.
  platform::testing::DatagramReceiver host(dir_ / "runtime" / "vondrel-notes" / "widget-host.sock");
  // The extra word does no harm, since of the commands only complete-task is handed the argument
  // list and checks its length.
  const auto run = bridge({"reload", "ignored"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "{}\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(host.receive(3, 2s), (std::vector<std::string>{"VondrelNotesTasksWidget", "VondrelNotesNotesWidget",
                                                           "VondrelNotesCombinedWidget"}));
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(BridgeProcess, ReloadWithoutAnyHostStillSucceeds) {
  environment_.emplace_back("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(bridge({"reload"}).out, "{}\n");
}

TEST_F(BridgeProcess, ReadOfAnEmptyStoreGivesTheEmptySnapshotWithoutMakingAKey) {
  const auto run = bridge({"read-snapshot"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  // The time value is left out of the comparison; only the text before and after it is fixed.
  EXPECT_TRUE(run.out.starts_with(R"({"schema":1,"generatedAt":")"));
  EXPECT_TRUE(run.out.ends_with(R"(","language":"de","tasks":[],"notes":[]})"));
  // Reading an empty store must not leave a key behind; the first write makes it.
  EXPECT_FALSE(fs::exists(store() / "widget-test-key"));
}

TEST_F(BridgeProcess, WriteThenReadGivesTheSameBytesAndReloads) {
  platform::testing::DatagramReceiver host(dir_ / "runtime" / "vondrel-notes" / "widget-host.sock");
  const auto written = bridge({"write-snapshot"}, kSnapshot);
  EXPECT_EQ(written.exitStatus, 0);
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(written.err, "");
  // A successful write also asks the three widget kinds to reload, although the command itself
  // prints nothing.
  EXPECT_EQ(host.receive(3, 2s).size(), 3u);
  // The sealed file is 28 bytes longer than the JSON text. size() counts bytes, so each "ü" counts
  // as two. The same 28 is in the read limit tested further down: 16777216 + 28 = 16777244.
  EXPECT_EQ(fs::file_size(store() / "widget-snapshot.vdenc"), kSnapshot.size() + 28);

  const auto read = bridge({"read-snapshot"});
  EXPECT_EQ(read.exitStatus, 0);
  EXPECT_EQ(read.out, kSnapshot);
}

TEST_F(BridgeProcess, KeyStatusSaysWhereTheKeyIsAndNeverMakesOne) {
  struct Case {
    const char* mode;
    const char* testFolder;  // VONDREL_NOTES_WIDGET_DIR, "" for production mode
  };
  for (const Case c : {Case{"test mode", "store"}, Case{"production without a keyring", ""}}) {
    SCOPED_TRACE(c.mode);
    // Only whether `testFolder` is empty counts here; the folder itself is named after the mode.
    // The first case thus works in dir_/"test mode", the second in production mode.
    environment_.emplace_back("VONDREL_NOTES_WIDGET_DIR", *c.testFolder ? (dir_ / c.mode).string() : "");
    // A data folder for each case keeps a key made in one from being reported in the other.
    environment_.emplace_back("XDG_DATA_HOME", (dir_ / c.mode / "data").string());
    // Asked twice because a first query that made a key would still answer false; only the second
    // would show it.
    for (int i = 0; i < 2; ++i) {
      const auto status = bridge({"key-status", "ignored"});
      EXPECT_EQ(status.exitStatus, 0) << status.err;
      EXPECT_EQ(status.out, R"({"backend":"file","key":false,"locked":false})" "\n");
    }
    // The write makes the key, so the same query must now answer true.
    ASSERT_EQ(bridge({"write-snapshot"}, kSnapshot).exitStatus, 0);
    EXPECT_EQ(bridge({"key-status"}).out, R"({"backend":"file","key":true,"locked":false})" "\n");
  }
  // A key store that cannot be read is a failure, not an absent key.
  fs::remove_all(dir_ / "production without a keyring" / "data" / "vondrel-notes" / "keychain");
  fs::create_directories(dir_ / "production without a keyring" / "data" / "vondrel-notes");
  // The environment still holds the pairs of the last case, so the bridge looks for its file key
  // store in exactly this place and finds a link to a device instead of a folder.
  fs::create_symlink("/dev/null", dir_ / "production without a keyring" / "data" / "vondrel-notes" / "keychain");
  const auto broken = bridge({"key-status"});
  EXPECT_EQ(broken.exitStatus, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find("VondrelNotesWidgetBridge: key-status: keychain status -36"), std::string::npos) << broken.err;
}

// key-status reads the test key exactly as the store does: what read-snapshot refuses is never
// reported as a key, and no test key is too large to look at.
TEST_F(BridgeProcess, KeyStatusInTestModeTakesOnlyAKeyTheStoreWouldUse) {
  const fs::path store = dir_ / "store";
  environment_.emplace_back("VONDREL_NOTES_WIDGET_DIR", store.string());
  ASSERT_EQ(bridge({"write-snapshot"}, kSnapshot).exitStatus, 0);
  const fs::path key = store / "widget-test-key";
  // The genuine key bytes are planted again in every case, so a refusal can only come from the
  // kind, mode or size of the file, not from its content.
  const std::string bytes = files::readFile(key).value();
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a key",
       [&] {
         // The target is itself a proper key file with mode 0600, which leaves the link as the
         // only reason to refuse.
         ASSERT_TRUE(files::createFileExclusively(dir_ / "elsewhere", bytes, 0600));
         fs::create_symlink(dir_ / "elsewhere", key);
       }},
      {"readable by others",
       [&] {
         ASSERT_TRUE(files::createFileExclusively(key, bytes, 0600));
         // Adds one bit to 0600, giving 0604; a single reader outside the owner is enough for a
         // refusal.
         fs::permissions(key, fs::perms::others_read, fs::perm_options::add);
       }},
      {"a sparse file of 50 GB",
       [&] {
         ASSERT_TRUE(files::createFileExclusively(key, bytes, 0600));
         // Growing the file leaves a hole after the key bytes, so it takes hardly any disk space
         // while its size reads as 50 times 2^30 bytes. Code that read it whole would run out of
         // time or memory.
         fs::resize_file(key, 50ull << 30);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link removes the link, not its target, so the target needs a removal of its own.
    // A path that does not exist is no error here, and exclusive creation needs the name to be
    // free.
    fs::remove(key);
    fs::remove(dir_ / "elsewhere");
    c.plant();
    const auto status = bridge({"key-status"});
    EXPECT_EQ(status.exitStatus, 1);
    EXPECT_EQ(status.out, "");
    // Ties the two commands together: a key file that key-status refuses must be refused by the
    // store's own read too.
    EXPECT_EQ(bridge({"read-snapshot"}).exitStatus, 1);
  }
}

TEST_F(BridgeProcess, ProductionModeKeepsTheKeyInTheKeyStore) {
  // An empty value selects production mode, where the store lies below XDG_DATA_HOME and the key
  // in a separate key store.
  environment_.emplace_back("VONDREL_NOTES_WIDGET_DIR", "");
  ASSERT_EQ(bridge({"write-snapshot"}, kSnapshot).exitStatus, 0);
  EXPECT_EQ(bridge({"read-snapshot"}).out, kSnapshot);
  EXPECT_TRUE(fs::exists(dir_ / "data" / "group.com.vondrel.notes" / "widget-snapshot.vdenc"));
  // Counts the folder's entries: the write and the read after it must share one key, so exactly
  // one file may be there.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data" / "vondrel-notes" / "keychain"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(BridgeProcess, FailuresGiveOneLineStatusOneAndNoOutput) {
  // A valid write comes first, so there is a stored snapshot that the rejected inputs below could
  // damage.
  ASSERT_EQ(bridge({"write-snapshot"}, kSnapshot).exitStatus, 0);
  const std::string before = files::readFile(store() / "widget-snapshot.vdenc").value();
  const std::string key = files::readFile(store() / "widget-test-key").value();

  const struct {
    std::vector<std::string> arguments;
    std::string input;
    // Compared as a prefix. The first case stops before the parser's own details, which are left
    // open; the other two include the line feed and so fix the whole line.
    std::string diagnostic;
  } cases[] = {
      {{"write-snapshot"}, "", "VondrelNotesWidgetBridge: write-snapshot: invalid JSON document: not JSON"},
      {{"write-snapshot"}, R"({"schema":1,"generatedAt":"g","language":"de"})",
       "VondrelNotesWidgetBridge: write-snapshot: invalid JSON document: tasks: missing\n"},
      {{"write-snapshot"}, R"({"schema":1,"generatedAt":"g","language":"de","tasks":[{"id":"a","title":"b","overdue":false,"priority":"2"}]})",
       "VondrelNotesWidgetBridge: write-snapshot: invalid JSON document: tasks[0].priority: expected an integer, found a string\n"},
  };
  for (const auto& c : cases) {
    const auto run = bridge(c.arguments, c.input);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.diagnostic)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  }
  // Input is checked before anything is replaced, so after three rejected writes the sealed file
  // is still the same, byte for byte.
  EXPECT_EQ(files::readFile(store() / "widget-snapshot.vdenc").value(), before);

  // A snapshot sealed under another key fails to open; the diagnostic never carries key bytes.
  std::ofstream(store() / "widget-test-key", std::ios::binary) << std::string(32, 'Q');
  // Overwriting the key in place kept its owner and mode, so the file is still accepted as a key
  // and the failure comes from decryption.
  const auto read = bridge({"read-snapshot"});
  EXPECT_EQ(read.exitStatus, 1);
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(read.err, "VondrelNotesWidgetBridge: read-snapshot: cryptography: authentication failed\n");
  // Searches for just the first four bytes of the replaced key, so even a partial leak would be
  // found.
  EXPECT_EQ(read.err.find(key.substr(0, 4)), std::string::npos);
}

// What a hostile environment or hostile input can do to a store ends the run with status 1 and
// one line naming the file or the member and the reason, at once, and loses nothing.
TEST_F(BridgeProcess, HostileFilesAndInputFailInOneLineWithoutHangingOrLosingData) {
  // Lies beside the store, not in it, so clearing the store between cases does not touch it.
  const fs::path outside = dir_ / "outside";
  const std::string command = R"({"schema":1,"action":"complete","taskId":"x","createdAt":"2025-03-14T08:30:00Z"})";
  const auto snapshotFile = [&] { return store() / "widget-snapshot.vdenc"; };
  const auto keyFile = [&] { return store() / "widget-test-key"; };
  const auto replaceByFifo = [](const fs::path& path) {
    fs::remove(path);
    // A plain open for reading blocks on a FIFO until a writer comes, and none ever does here. The
    // bridge must therefore notice the file type without waiting.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  const struct {
    const char* name;
    std::function<void()> plant;
    std::vector<std::string> arguments;
    std::string input;
    std::string diagnostic;  // after "VondrelNotesWidgetBridge: "
  } cases[] = {
      {"snapshot is a FIFO", [&] { replaceByFifo(snapshotFile()); }, {"read-snapshot"}, "",
       "read-snapshot: read " + snapshotFile().string() + ": not a regular file"},
      {"key is a FIFO", [&] { replaceByFifo(keyFile()); }, {"complete-task", "t1"}, "",
       "complete-task: read " + keyFile().string() + ": not a regular file"},
      {"snapshot over the limit", [&] { fs::resize_file(snapshotFile(), 16 * 1024 * 1024 + 29); }, {"read-snapshot"}, "",
       "read-snapshot: read " + snapshotFile().string() + ": larger than 16777244 bytes"},
      {"key planted by another user",
       [&] {
         // Giving a file away needs root, so this case depends on the tests running as root. The
         // bridge then runs as root as well and could read the key; it refuses because of the
         // owner alone.
         ASSERT_EQ(::chown(keyFile().c_str(), 65534, 65534), 0);
         ::chmod(keyFile().c_str(), 0644);
       },
       {"read-snapshot"}, "", "read-snapshot: read " + keyFile().string() + ": belongs to another user"},
      {"store writable by everybody", [&] { ::chmod(store().c_str(), 0777); }, {"write-snapshot"}, kSnapshot,
       "write-snapshot: open folder " + store().string() + ": group or others can write to it (mode 777)"},
      {"queue folder is a link to another folder",
       [&] {
         // The foreign folder holds a well-formed command, so a bridge that followed the link
         // would print it and then delete the file.
         fs::create_directories(outside);
         std::ofstream(outside / "a.json") << command;
         fs::create_directory_symlink(outside, store() / "widget-commands");
       },
       {"read-commands"}, "", "read-commands: open folder " + (store() / "widget-commands").string() + ": is a symbolic link"},
      {"input over the limit", [] {}, {"write-snapshot"}, std::string(16 * 1024 * 1024 + 1, ' '),
       "write-snapshot: the input is larger than 16777216 bytes"},
      {"NUL in a to-do id", [] {},  {"write-snapshot"},
       R"({"schema":1,"generatedAt":"g","language":"de","tasks":[{"id":"t1\u0000x","title":"T","overdue":false,"priority":1}]})",
       "write-snapshot: invalid JSON document: tasks[0].id: contains the character U+0000"},
      {"a member name twice", [] {}, {"write-snapshot"},
       R"({"schema":1,"generatedAt":"g","language":"de","tasks":[{"id":"t1","title":"T","overdue":false,"priority":1,"id":"t2"}]})",
       "write-snapshot: invalid JSON document: tasks[0].id: member name appears more than once"},
      {"a member name with a line feed and an escape twice", [] {}, {"write-snapshot"},
       R"({"schema":1,"generatedAt":"g","language":"de","a\nb\u001b[2J":1,"a\nb\u001b[2J":2,"tasks":[],"notes":[]})",
       "write-snapshot: invalid JSON document: a\\u000Ab\\u001B[2J: member name appears more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new store, because the damage of the one before (a FIFO, a foreign
    // owner, mode 777) would otherwise fail the setup write.
    fs::remove_all(store());
    fs::remove_all(outside);
    // Makes the snapshot and key that `plant` then damages. It does not make the command folder,
    // which leaves that name free for the link case.
    ASSERT_EQ(bridge({"write-snapshot"}, kSnapshot).exitStatus, 0);
    const std::string sealed = files::readFile(snapshotFile()).value();
    c.plant();
    const auto run = bridge(c.arguments, c.input);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "VondrelNotesWidgetBridge: " + c.diagnostic + "\n");
    // symlink_status and the size check skip the two cases where `plant` itself changed the
    // snapshot: reading the FIFO would hang the test, and the enlarged file has 16777245 bytes,
    // one over the limit.
    if (fs::is_regular_file(fs::symlink_status(snapshotFile())) && fs::file_size(snapshotFile()) == sealed.size()) {
      EXPECT_EQ(files::readFile(snapshotFile()).value(), sealed);
    }
    // The folder exists only in the link case, since every round removes it first.
    if (fs::exists(outside)) {
      EXPECT_EQ(files::readFile(outside / "a.json").value(), command);
    }
  }
}

TEST_F(BridgeProcess, EndlessInputEndsTheRunAtTheLimit) {
  testing::ProcessOptions options;
  options.environment = environment_;
  // The shell is needed to connect /dev/zero, as endless input cannot be passed as a string. The
  // bridge's path arrives as $0, and exec replaces the shell, so the exit status is the bridge's
  // own.
  const auto run = testing::runProcess(
      {"/bin/sh", "-c", "exec \"$0\" write-snapshot < /dev/zero", VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH}, options);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "VondrelNotesWidgetBridge: write-snapshot: the input is larger than 16777216 bytes\n");
}

// Root reads every file, so these run the bridge as an unprivileged user on a store of its own.
TEST_F(BridgeProcess, SnapshotOrKeyThatCannotBeReadIsReportedAndKept) {
  ::chmod(dir_.path().c_str(), 0711);
  const struct {
    const char* name;
    const char* file;
  } cases[] = {{"snapshot", "widget-snapshot.vdenc"}, {"key", "widget-test-key"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    ASSERT_EQ(bridge({"write-snapshot"}, kSnapshot).exitStatus, 0);
    // The iterator lists what is inside the store but not the store folder, which therefore
    // changes owner separately below.
    for (const auto& entry : fs::recursive_directory_iterator(store())) ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(store().c_str(), 65534, 65534), 0);
    // Read before the mode drops to 0. The later comparison still works because the test itself
    // runs as root.
    const std::string before = files::readFile(store() / c.file).value();
    ::chmod((store() / c.file).c_str(), 0);
    // The new user owns the store and its files, so the ownership checks pass and the missing read
    // permission is what fails. Mode 0711 on the temporary folder lets this user pass through to
    // the store.
    const auto run = bridge({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "read-snapshot"},
                            "", false, /*asGiven=*/true);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "VondrelNotesWidgetBridge: read-snapshot: open " + (store() / c.file).string() + ": Permission denied\n");
    EXPECT_EQ(files::readFile(store() / c.file).value(), before);
  }
}

TEST_F(BridgeProcess, ClosedOutputIsAFailure) {
  // Reading an empty store succeeds, so the write is the only step left to fail. The bridge
  // ignores broken-pipe signals at its start; without that the signal would end the process before
  // it could report status 1.
  const auto run = bridge({"read-snapshot"}, "", /*closeOutput=*/true);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "VondrelNotesWidgetBridge: read-snapshot: cannot write the output: Broken pipe\n");
}

TEST_F(BridgeProcess, CompleteTaskWithoutExactlyOneIdentifierIsASilentUsageError) {
  ASSERT_EQ(bridge({"write-snapshot"}, kSnapshot).exitStatus, 0);
  const std::string before = files::readFile(store() / "widget-snapshot.vdenc").value();
  // The count includes the program name: these lists give 2 and 4 arguments, and only 3 is
  // accepted. The count is checked before the store is touched.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"complete-task"}, {"complete-task", "t1", "t1"}}) {
    const auto run = bridge(arguments);
    EXPECT_EQ(run.exitStatus, 64);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(files::readFile(store() / "widget-snapshot.vdenc").value(), before);
  EXPECT_FALSE(fs::exists(store() / "widget-commands"));
}

TEST_F(BridgeProcess, CompletedToDoIsTickedAndItsCommandIsCollectedOnce) {
  const auto first = bridge({"read-commands", "ignored"});
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(first.out, "[]");
  EXPECT_EQ(first.err, "");
  // The collection itself makes the queue folder, even when there is nothing to collect.
  EXPECT_TRUE(fs::is_empty(store() / "widget-commands"));

  ASSERT_EQ(bridge({"write-snapshot"}, kSnapshot).exitStatus, 0);
  // An identifier that the snapshot does not hold counts as success without a message, not as a
  // failure.
  const auto unknown = bridge({"complete-task", "nope"});
  EXPECT_EQ(unknown.exitStatus, 0);
  EXPECT_EQ(unknown.out + unknown.err, "");

  const auto completed = bridge({"complete-task", "t1"});
  EXPECT_EQ(completed.exitStatus, 0);
  EXPECT_EQ(completed.out, "");
  EXPECT_EQ(completed.err, "");
  const auto snapshot = decodeSnapshot(bridge({"read-snapshot"}).out).value();
  ASSERT_EQ(snapshot.tasks.size(), 1u);
  // The member is optional and absent from the snapshot written above, so the comparison holds
  // only if the completion set it.
  EXPECT_EQ(snapshot.tasks[0].completed, true);

  const auto collected = bridge({"read-commands"});
  EXPECT_EQ(collected.exitStatus, 0);
  EXPECT_EQ(collected.err, "");
  // The creation time differs on each run, so only the text on both sides of it is compared.
  EXPECT_TRUE(collected.out.starts_with(R"([{"schema":1,"action":"complete","taskId":"t1","createdAt":")")) << collected.out;
  EXPECT_TRUE(collected.out.ends_with(R"(Z"}])")) << collected.out;
  // The previous collection reached its output in full and so deleted its file; the command must
  // not come back.
  EXPECT_EQ(bridge({"read-commands"}).out, "[]");
}

TEST_F(BridgeProcess, CollectionWithAClosedOutputKeepsItsFiles) {
  ASSERT_EQ(bridge({"write-snapshot"}, kSnapshot).exitStatus, 0);
  ASSERT_EQ(bridge({"complete-task", "t1"}).exitStatus, 0);
  // The array cannot be written, so the bridge skips the deletion and the command file has to
  // survive.
  const auto lost = bridge({"read-commands"}, "", /*closeOutput=*/true);
  EXPECT_EQ(lost.exitStatus, 1);
  EXPECT_EQ(lost.err, "VondrelNotesWidgetBridge: read-commands: cannot write the output: Broken pipe\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(store() / "widget-commands"), fs::directory_iterator()), 1);

  // With a working output the same command is delivered after all, which is what keeping the file
  // is for.
  const auto again = bridge({"read-commands"});
  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_TRUE(again.out.starts_with(R"([{"schema":1,"action":"complete","taskId":"t1",)")) << again.out;
}

TEST_F(BridgeProcess, ConcurrentCompletionsEachLeaveOneWholeCommand) {
  constexpr int kRuns = 20;
  VondrelWidgetSnapshot snapshot{1, "2025-03-14T08:30:00Z", "de", {}, std::nullopt};
  std::set<std::string> ids;
  for (int i = 0; i < kRuns; ++i) {
    snapshot.tasks.push_back({"todo-" + std::to_string(i), "Aufgabe", std::nullopt, false, i, std::nullopt});
    ids.insert("todo-" + std::to_string(i));
  }
  ASSERT_EQ(bridge({"write-snapshot"}, encodeSnapshot(snapshot)).exitStatus, 0);

  testing::ProcessOptions options;
  options.environment = environment_;
  std::vector<std::unique_ptr<testing::ChildProcess>> runs;
  for (const auto& id : ids) {
    // All processes are started before the first wait, so their work on the one store overlaps.
    runs.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "complete-task", id}, options));
  }
  for (auto& run : runs) EXPECT_EQ(run->wait(), 0);

  std::set<std::string> queued;
  for (const auto& entry : fs::directory_iterator(store() / "widget-commands")) {
    // A leftover of an unfinished write under some other extension would be caught here.
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    const auto command = decodeCommand(files::readFile(entry.path()).value());
    ASSERT_TRUE(command) << entry.path();
    EXPECT_EQ(command->action, "complete");
    queued.insert(command->taskId);
  }
  // Unlike the ticks in the snapshot, no command may be lost: all twenty identifiers have to be in
  // the queue.
  EXPECT_EQ(queued, ids);
  // The snapshot is whole and holds whichever writer came last.
  const auto stored = decodeSnapshot(bridge({"read-snapshot"}).out).value();
  EXPECT_EQ(stored.tasks.size(), static_cast<std::size_t>(kRuns));
  // Each completion rewrites the whole snapshot, so a later writer can undo the tick of an earlier
  // one. One completed to-do is therefore all that can be demanded.
  EXPECT_TRUE(std::any_of(stored.tasks.begin(), stored.tasks.end(), [](const auto& t) { return t.completed == true; }));
}

}  // namespace
}  // namespace vondrel
