/*
 * Exercises completing and hiding to-dos: a snapshot is sealed into a temporary store, `complete`
 * or `hideCompletedTask` is called, and the outcome is read from the sealed file, the command
 * queue and the recorded reloads. Completing has two effects that belong together, a rewritten
 * snapshot and a queued command, so the tests look at both. The store folder comes from an
 * environment variable that the fixture sets before each test. An identifier that matches nothing
 * succeeds without a trace, while a snapshot that cannot be opened or decoded is a failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "common/files.h"
#include "common/iso8601.h"
#include "platform/testing/fixed_container_locator.h"
#include "platform/testing/in_memory_key_store.h"
#include "platform/testing/recording_reloader.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"
#include "widget_store/widget_store.h"
#include "widget_store/testing/store_doubles.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using Store = VondrelWidgetStore;

// "x" with a combining acute accent: one grapheme cluster, two code points, three bytes, and no
// precomposed form, so NFC keeps it as it is.
const std::string kCluster = "x\xCC\x81";
const std::string kPrecomposed = "caf\xC3\xA9";   // café with U+00E9
const std::string kDecomposed = "cafe\xCC\x81";   // café with e + U+0301

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// `completed` has three states: none, which the JSON leaves out, false and true. Hiding treats
// none and false alike, yet the records compare unequal, so expected lists must name the right
// one.
VondrelWidgetTask task(std::string id, std::optional<bool> completed = std::nullopt, std::string title = "T") {
  return {std::move(id), std::move(title), std::nullopt, false, 1, completed};
}

class CompletionTest : public ::testing::Test, protected testing::StoreDoubles {
 protected:
  void SetUp() override { env_.set("VONDREL_NOTES_WIDGET_DIR", store().string()); }

  fs::path store() const { return dir_ / "store"; }
  fs::path queue() const { return store() / "widget-commands"; }
  // A fresh nonce goes into each sealing, so equal bytes before and after a call prove that the
  // snapshot was not written again, not merely that its content is the same.
  std::string sealedBytes() const { return files::readFile(store() / "widget-snapshot.vdenc").value(); }

  void storeTasks(std::vector<VondrelWidgetTask> tasks) {
    VondrelWidgetSnapshot snapshot{1, "2025-03-14T08:30:00Z", "de", std::move(tasks), std::nullopt};
    ASSERT_TRUE(Store::writeSnapshot(platform_, encodeSnapshot(snapshot)));
  }
  RecordList<VondrelWidgetTask> tasks() { return Store::readSnapshot(platform_).value().tasks; }
  std::vector<fs::path> queued() const {
    std::vector<fs::path> files;
    if (fs::exists(queue())) {
      for (const auto& entry : fs::directory_iterator(queue())) files.push_back(entry.path());
    }
    return files;
  }

};

TEST_F(CompletionTest, MarksTheToDoWritesTheSnapshotAndQueuesOneWholeCommand) {
  ASSERT_TRUE(Store::writeSnapshot(platform_, R"({"schema":1,"generatedAt":"g","language":"en","tasks":[)"
                                              R"({"id":"t1","title":"A","overdue":false,"priority":1,"colour":"red"},)"
                                              R"({"id":"t2","title":"B","overdue":true,"priority":2}]})"));
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(Store::complete(platform_, "t2"));

  const auto key = Store::key(platform_).value();
  // Opens the sealed bytes directly because `readSnapshot` drops unknown members anyway; here it
  // shows that `complete` writes back the re-encoded record, without "colour".
  EXPECT_EQ(Store::openSnapshot(key, sealedBytes()).value(),
            R"({"schema":1,"generatedAt":"g","language":"en","tasks":[)"
            R"({"id":"t1","title":"A","overdue":false,"priority":1},)"
            R"({"id":"t2","title":"B","overdue":true,"priority":2,"completed":true}]})");
  EXPECT_EQ(reloader_.kinds().size(), 6u);

  const auto files = queued();
  ASSERT_EQ(files.size(), 1u);  // no temporary left behind
  // A random UUID in upper case: the third group starts with the version digit 4 and the fourth
  // with 8, 9, A or B for the variant.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.json");
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), uuid)) << files[0];
  const std::string content = files::readFile(files[0]).value();
  const auto command = decodeCommand(content).value();
  EXPECT_EQ(content, encodeCommand(command));  // compact, no line feed
  EXPECT_EQ(command.schema, 1);
  EXPECT_EQ(command.action, "complete");
  EXPECT_EQ(command.taskId, "t2");
  const auto createdAt = iso8601::parse(command.createdAt);
  ASSERT_TRUE(createdAt);
  EXPECT_TRUE(command.createdAt.ends_with("Z"));
  // The stamp may carry whole seconds: one taken at 10:00:00.7 can read 10:00:00, which is earlier
  // than `before`, hence the rounding down.
  EXPECT_GE(*createdAt, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(*createdAt, std::chrono::system_clock::now());
}

TEST_F(CompletionTest, IdentifiersAreMeasuredInGraphemeClustersAndComparedCanonically) {
  // The limit is 100 grapheme clusters. The 101-cluster and the empty identifier are stored in the
  // snapshot too, so a plain match would complete them; they must be turned away for their length.
  const struct {
    std::string stored;
    std::string given;
    bool completes;
  } cases[] = {
      {repeat(kCluster, 100), repeat(kCluster, 100), true},   // 300 bytes, 200 code points
      {repeat(kCluster, 101), repeat(kCluster, 101), false},
      {"", "", false},
      {"t1", "nope", false},
      {"Cafe", "cafe", false},
      {kPrecomposed, kDecomposed, true},
      {kDecomposed, kPrecomposed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // Takes the queue away with the rest, since the check that no queue folder exists would
    // otherwise see the one left by an earlier case. The reloader is not reset, so its count is
    // taken anew below.
    fs::remove_all(store());
    storeTasks({task("other"), task(c.stored)});
    const std::string sealed = sealedBytes();
    const auto reloads = reloader_.kinds().size();

    ASSERT_TRUE(Store::complete(platform_, c.given));
    if (!c.completes) {
      EXPECT_EQ(sealedBytes(), sealed);
      EXPECT_EQ(reloader_.kinds().size(), reloads);
      EXPECT_FALSE(fs::exists(queue()));
      continue;
    }
    // The snapshot keeps its own spelling of the identifier even when the other normal form was
    // given.
    EXPECT_EQ(tasks(), (RecordList<VondrelWidgetTask>{task("other"), task(c.stored, true)}));
    const auto commands = Store::readAndDeleteCommands(platform_).value();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].taskId, c.given);  // the identifier as given, unchanged

    // Hiding compares the same way, or a to-do that was completed would never go away.
    ASSERT_TRUE(Store::hideCompletedTask(platform_, c.given));
    EXPECT_EQ(tasks(), RecordList<VondrelWidgetTask>{task("other")});
  }
}

TEST_F(CompletionTest, DuplicateIdentifiersMarkAndHideOnlyTheFirst) {
  storeTasks({task("a", std::nullopt, "first"), task("a", std::nullopt, "second"), task("b")});
  ASSERT_TRUE(Store::complete(platform_, "a"));
  EXPECT_EQ(tasks(), (RecordList<VondrelWidgetTask>{task("a", true, "first"), task("a", std::nullopt, "second"), task("b")}));
  ASSERT_TRUE(Store::hideCompletedTask(platform_, "a"));
  EXPECT_EQ(tasks(), (RecordList<VondrelWidgetTask>{task("a", std::nullopt, "second"), task("b")}));
}

TEST_F(CompletionTest, CompletingTwiceQueuesTwoCommands) {
  storeTasks({task("t1")});
  ASSERT_TRUE(Store::complete(platform_, "t1"));
  ASSERT_TRUE(Store::complete(platform_, "t1"));
  // The second call leaves the record as it was but still queues, and reading the queue does not
  // merge commands for the same to-do.
  EXPECT_EQ(tasks(), RecordList<VondrelWidgetTask>{task("t1", true)});
  const auto commands = Store::readAndDeleteCommands(platform_).value();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].taskId, "t1");
  EXPECT_EQ(commands[1].taskId, "t1");
  EXPECT_TRUE(queued().empty());
}

TEST_F(CompletionTest, HideRemovesOnlyCompletedToDosAndOtherwiseWritesNothing) {
  storeTasks({task("a", true), task("a", false), task("b", true), task("c")});
  auto reloads = reloader_.kinds().size();
  ASSERT_TRUE(Store::hideCompletedTask(platform_, "a"));
  EXPECT_EQ(tasks(), (RecordList<VondrelWidgetTask>{task("a", false), task("b", true), task("c")}));
  EXPECT_EQ(reloader_.kinds().size(), reloads + 3);

  const std::string sealed = sealedBytes();
  reloads = reloader_.kinds().size();
  // The "a" still stored has completed false, "c" has none and "missing" is absent: three ways to
  // have nothing to hide, and each one succeeds.
  for (const std::string id : {"a", "c", "missing"}) ASSERT_TRUE(Store::hideCompletedTask(platform_, id));
  EXPECT_EQ(sealedBytes(), sealed);
  EXPECT_EQ(reloader_.kinds().size(), reloads);
  EXPECT_TRUE(queued().empty());
}

TEST_F(CompletionTest, StoredIdWithANulNeverLetsItsPrefixCompleteAnotherToDo) {
  // A command line cuts "a\0b" to "a"; a snapshot sealed before such ids were refused must not
  // let that complete the to-do "a" instead.
  storeTasks({task("a")});
  const std::string legacy = R"({"schema":1,"generatedAt":"g","language":"de","tasks":[)"
                             R"({"id":"a\u0000b","title":"T","overdue":false,"priority":1},)"
                             R"({"id":"a","title":"T","overdue":false,"priority":1}]})";
  // Sealed by hand with the store's own key, because `writeSnapshot` refuses a NUL in an
  // identifier; the earlier `storeTasks` call has made the folder and the key.
  ASSERT_TRUE(files::replaceFile(store() / "widget-snapshot.vdenc",
                                 Store::sealSnapshot(Store::key(platform_).value(), legacy).value(), 0600));
  const std::string sealed = sealedBytes();
  // Decoding refuses the whole snapshot, so this is a failure and not the quiet success of an
  // unknown identifier.
  EXPECT_FALSE(Store::complete(platform_, "a"));
  EXPECT_EQ(sealedBytes(), sealed);
  EXPECT_TRUE(queued().empty());
}

TEST_F(CompletionTest, UnreadableSnapshotFailsCompletionAndQueuesNothing) {
  storeTasks({task("t1")});
  // The new key has the right length and mode, so it is accepted as a key and the mismatch shows
  // up only as failed authentication.
  ASSERT_TRUE(files::replaceFile(store() / "widget-test-key", std::string(32, 'Q'), 0600));
  const auto completed = Store::complete(platform_, "t1");
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error().kind, VondrelWidgetStoreError::Case::cryptography);
  EXPECT_FALSE(Store::hideCompletedTask(platform_, "t1"));
  EXPECT_FALSE(fs::exists(queue()));
}

}  // namespace
}  // namespace vondrel
