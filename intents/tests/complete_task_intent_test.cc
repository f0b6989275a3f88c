/*
 * Runs the complete-task intent inside the test process: it marks a task completed in the stored
 * snapshot, waits through a sleeper passed in by the caller, then hides the task. The fixture
 * keeps the store in a folder of its own and passes a sleeper that returns at once, so a callback
 * can look at the store or change it between the two halves of a run. The tests outside the
 * fixture need no store: they turn identifiers into actions and arguments and back, and time the
 * real sleep.
 */
#include "intents/complete_task_intent.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/files.h"
#include "platform/testing/fixed_container_locator.h"
#include "platform/testing/in_memory_key_store.h"
#include "platform/testing/recording_reloader.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"
#include "widget_store/testing/store_doubles.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Store = VondrelWidgetStore;
using Intent = CompleteVondrelTaskIntent;

// The fields that no test varies are fixed, so two tasks compare equal exactly when identifier and
// completion mark agree. Without a second argument the mark is absent, which is not the same as
// false.
VondrelWidgetTask task(std::string id, std::optional<bool> completed = std::nullopt) {
  return {std::move(id), "T", std::nullopt, false, 1, completed};
}

class IntentTest : public ::testing::Test, protected testing::StoreDoubles {
 protected:
  // Has to come before the first store call of a test, because this variable tells the store which
  // folder to use.
  void SetUp() override { env_.set("VONDREL_NOTES_WIDGET_DIR", store().string()); }

  fs::path store() const { return dir_ / "store"; }
  // A failed ASSERT in here leaves only this helper, not the test that called it.
  void storeTasks(std::vector<VondrelWidgetTask> tasks) {
    VondrelWidgetSnapshot snapshot{1, "2025-03-14T08:30:00Z", "de", std::move(tasks), std::nullopt};
    ASSERT_TRUE(Store::writeSnapshot(platform_, encodeSnapshot(snapshot)));
  }
  // value() throws when the snapshot cannot be read, so a test that expects an unreadable one
  // calls readSnapshot itself.
  RecordList<VondrelWidgetTask> tasks() { return Store::readSnapshot(platform_).value().tasks; }
  // A folder that does not exist counts as zero commands; iterating over it without the check
  // would throw.
  std::size_t queued() const {
    const fs::path queue = store() / "widget-commands";
    return fs::exists(queue) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(queue), fs::directory_iterator())) : 0;
  }
  // A sleeper that does not sleep: it records the wait, runs `during` in its place, and reports
  // the wait as cut short when `cancelled`.
  Intent::Sleeper sleeper(std::function<void()> during = [] {}, bool cancelled = false) {
    // The callback and the flag are captured by value because the returned function outlives the
    // parameters. The fixture is captured by pointer and has to outlive the sleeper.
    return [this, during, cancelled](std::chrono::steady_clock::duration duration, std::stop_token) {
      waits_.push_back(duration);
      during();
      return !cancelled;
    };
  }

  // One entry for each call of the sleeper, so an empty list proves that a run never reached its
  // wait.
  std::vector<std::chrono::steady_clock::duration> waits_;
};

TEST_F(IntentTest, CompletesThenWaitsTwoAndAHalfSecondsThenHides) {
  storeTasks({task("t1"), task("t2")});
  // Taken after the tasks are stored, so that reloads caused by the setup do not count towards the
  // run.
  const auto reloads = reloader_.kinds().size();
  const auto performed = Intent("t1").perform(platform_, {}, sleeper([&] {
    EXPECT_EQ(tasks(), (RecordList<VondrelWidgetTask>{task("t1", true), task("t2")}));  // shown ticked while waiting
    EXPECT_EQ(queued(), 1u);
  }));
  ASSERT_TRUE(performed);
  EXPECT_EQ(waits_, std::vector<std::chrono::steady_clock::duration>{2500ms});
  EXPECT_EQ(tasks(), RecordList<VondrelWidgetTask>{task("t2")});
  // Still one command: hiding changes the snapshot but queues nothing.
  EXPECT_EQ(queued(), 1u);
  // Three widget kinds are reloaded for the completion and the same three for the hide, 3 + 3 = 6.
  EXPECT_EQ(reloader_.kinds().size(), reloads + 6);
}

TEST_F(IntentTest, FailedCompletionEndsTheRunWithoutWaitOrHide) {
  storeTasks({task("t1")});
  // The queue folder's name is taken by a file: the snapshot is written, the command is not.
  ASSERT_TRUE(files::replaceFile(store() / "widget-commands", "in the way"));
  const auto performed = Intent("t1").perform(platform_, {}, sleeper());
  ASSERT_FALSE(performed);
  // The intent's error wraps the store's: the outer kind says where it failed, the inner one why.
  EXPECT_EQ(performed.error().kind, IntentError::Case::store);
  EXPECT_EQ(performed.error().store->kind, VondrelWidgetStoreError::Case::fileSystem);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(tasks(), RecordList<VondrelWidgetTask>{task("t1", true)});  // not hidden
}

TEST_F(IntentTest, CutShortWaitAndFailedHideStillSucceed) {
  storeTasks({task("t1"), task("t2")});
  // The sleeper returns false here, yet t1 is gone afterwards: a wait cut short leads on to the
  // hide and does not abandon it.
  ASSERT_TRUE(Intent("t1").perform(platform_, {}, sleeper([] {}, /*cancelled=*/true)));
  EXPECT_EQ(tasks(), RecordList<VondrelWidgetTask>{task("t2")});

  // A key replaced during the wait makes the snapshot unreadable, so hiding fails.
  ASSERT_TRUE(Intent("t2").perform(platform_, {}, sleeper([&] {
    ASSERT_TRUE(files::replaceFile(store() / "widget-test-key", std::string(32, 'Q')));
  })));
  // Confirms that the new key really made the snapshot unreadable, so the success above was
  // reached in spite of a failed hide.
  EXPECT_FALSE(Store::readSnapshot(platform_));
}

TEST_F(IntentTest, OverlongIdentifierIsNotCompletedButIsHidden) {
  const std::string longID(101, 'x');
  storeTasks({task(longID, true), task("t1")});
  const auto reloads = reloader_.kinds().size();
  // The count is compared during the wait, when a completion would already have caused its
  // reloads. That it is unchanged shows the completion did nothing, while the check after the run
  // shows the hide took place.
  ASSERT_TRUE(Intent(longID).perform(platform_, {}, sleeper([&] { EXPECT_EQ(reloader_.kinds().size(), reloads); })));
  EXPECT_EQ(tasks(), RecordList<VondrelWidgetTask>{task("t1")});
  EXPECT_EQ(queued(), 0u);
}

TEST_F(IntentTest, IntentWithoutAValueDoesNothing) {
  // A task with an empty identifier is stored so that treating the absent value as an empty string
  // would find a match.
  storeTasks({task("")});
  const auto performed = Intent().perform(platform_, {}, sleeper());
  ASSERT_FALSE(performed);
  EXPECT_EQ(performed.error().kind, IntentError::Case::parameterMissing);
  EXPECT_EQ(Intent().taskID.title, "Task ID");
  EXPECT_TRUE(waits_.empty());
}

TEST(IntentWireForms, ActionAndArgumentsCarryTheRawIdentifierBothWays) {
  // Each identifier could break a careless parser: a space, nothing at all, a leading dash, the
  // action's own "?taskID=" separator, and non-ASCII text with reserved characters.
  for (const std::string id : {"t 1", "", "-x", "a?taskID=b", "ü/#"}) {
    const Intent intent(id);
    EXPECT_EQ(Intent::fromAction(intent.action())->taskID.value, id);
    const auto arguments = intent.arguments();
    EXPECT_EQ(arguments, (std::vector<std::string>{"perform", "CompleteVondrelTaskIntent", "--taskID", id}));
    EXPECT_EQ(Intent::fromArguments(arguments)->taskID.value, id);
  }
  EXPECT_EQ(Intent("t1").action(), "CompleteVondrelTaskIntent?taskID=t1");
  EXPECT_FALSE(Intent::fromAction("vondrel-notes://task/a"));
  // In order: no arguments, a missing value, another intent, a flag in the wrong case, and one
  // argument too many.
  const std::vector<std::vector<std::string>> others = {
      {}, {"perform", "CompleteVondrelTaskIntent", "--taskID"}, {"perform", "OtherIntent", "--taskID", "a"},
      {"perform", "CompleteVondrelTaskIntent", "--taskid", "a"}, {"perform", "CompleteVondrelTaskIntent", "--taskID", "a", "b"}};
  for (const auto& arguments : others) EXPECT_FALSE(Intent::fromArguments(arguments)) << ::testing::PrintToString(arguments);
}

TEST(IntentSleep, RunsItsTimeOnTheMonotonicClockUnlessStopped) {
  auto started = std::chrono::steady_clock::now();
  // A default-constructed stop token can never be stopped, so this sleep has to run its full time.
  EXPECT_TRUE(Intent::sleepUntilStopped(30ms, {}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);

  std::stop_source stop;
  started = std::chrono::steady_clock::now();
  // Declared after the stop source, so it is destroyed first and its joining destructor runs while
  // the source still exists.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(Intent::sleepUntilStopped(60s, stop.get_token()));
  // Far below the requested 60 s and far above the 50 ms until the stop, which leaves room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  EXPECT_FALSE(Intent::sleepUntilStopped(60s, stop.get_token()));  // already stopped: no wait at all
}

}  // namespace
}  // namespace vondrel
