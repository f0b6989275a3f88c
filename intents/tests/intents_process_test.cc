// The intents host as the widget host meets it: a process with arguments, signals, standard error
// and an exit status, working on a store in test mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "common/files.h"
#include "platform/testing/datagram_receiver.h"
#include "platform/testing/fixed_container_locator.h"
#include "platform/testing/in_memory_key_store.h"
#include "platform/testing/recording_reloader.h"
#include "testing/scoped_environment.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"
#include "widget_store/widget_store.h"
#include "widget_store/testing/store_doubles.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Store = VondrelWidgetStore;

// The order matters, since the received reload messages are compared with this list element by
// element.
const std::vector<std::string> kAllKinds = {"VondrelNotesTasksWidget", "VondrelNotesNotesWidget",
                                            "VondrelNotesCombinedWidget"};

// Prepares and inspects the store from the test process while the child works on the same folder,
// which it finds through its environment. The two share nothing but these files, the reload
// socket, signals and the child's output.
class IntentsProcess : public ::testing::Test, protected testing::StoreDoubles {
 protected:
  void SetUp() override {
    env_.set("VONDREL_NOTES_WIDGET_DIR", store().string());
    VondrelWidgetSnapshot snapshot{1, "2025-03-14T08:30:00Z", "de", {}, std::nullopt};
    // "t1" and "-dash" are acted on by the tests; "t3" is there to show that other tasks survive a
    // run.
    for (const std::string id : {"t1", "-dash", "t3"}) snapshot.tasks.push_back({id, "T", std::nullopt, false, 1, std::nullopt});
    ASSERT_TRUE(Store::writeSnapshot(platform_, encodeSnapshot(snapshot)));
  }

  fs::path store() const { return dir_ / "store"; }
  std::vector<std::string> arguments(const std::string& id) const {
    return {VONDREL_VONDRELNOTESINTENTS_PATH, "perform", "CompleteVondrelTaskIntent", "--taskID", id};
  }
  // The first variable leads the child to the fixture's store, the second to the folder below
  // which the tests open the reload socket.
  testing::ProcessOptions options() const {
    testing::ProcessOptions options;
    options.environment = {{"VONDREL_NOTES_WIDGET_DIR", store().string()},
                           {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()}};
    return options;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> found;
    const auto snapshot = Store::readSnapshot(platform_).value();
    for (const auto& task : snapshot.tasks) found.push_back(task.id.str());
    return found;
  }
  // An unreadable snapshot counts as not completed instead of failing the test, because this is
  // called in a polling loop while another process writes the file.
  bool shownCompleted(const std::string& id) {
    auto snapshot = Store::readSnapshot(platform_);
    if (!snapshot) return false;
    for (const auto& task : snapshot->tasks) {
      if (task.id == id && task.completed == true) return true;
    }
    return false;
  }
  // Polls the snapshot until the to-do shows as completed, for at most two seconds.
  bool waitUntilCompleted(const std::string& id) {
    // The mark can be seen only between completion and hide, about 2.5 s, so polling every 10 ms
    // leaves many chances to catch it.
    for (const auto deadline = Clock::now() + 2s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      if (shownCompleted(id)) return true;
    }
    return false;
  }
  std::size_t queued() const {
    const fs::path queue = store() / "widget-commands";
    return fs::exists(queue) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(queue), fs::directory_iterator())) : 0;
  }

};

TEST_F(IntentsProcess, ToDoIsShownCompletedDuringTheWaitAndGoneAfterTheRun) {
  // Opened before the child starts, because a datagram sent to a socket that does not exist yet is
  // lost.
  platform::testing::DatagramReceiver host(dir_ / "runtime" / "vondrel-notes" / "widget-host.sock");
  const auto started = Clock::now();
  // Atomic because the runner thread sets it while the test thread reads it. The plain result
  // needs no such care, as it is read only after the join.
  std::atomic<bool> ended = false;
  testing::ProcessResult run;
  std::thread runner([&] {
    run = testing::runProcess(arguments("t1"), options());
    ended = true;
  });
  EXPECT_TRUE(waitUntilCompleted("t1"));
  // The completion is stored but the process has not returned, so the mark was seen in the middle
  // of a run.
  EXPECT_FALSE(ended);  // still waiting
  runner.join();

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // Only a lower bound is checked, since starting a process adds time that depends on the machine.
  EXPECT_GE(Clock::now() - started, 2500ms);
  EXPECT_EQ(ids(), (std::vector<std::string>{"-dash", "t3"}));
  EXPECT_EQ(queued(), 1u);
  // One round of reloads belongs to the completion and one to the hide, which makes the six
  // messages expected below.
  std::vector<std::string> twice = kAllKinds;
  twice.insert(twice.end(), kAllKinds.begin(), kAllKinds.end());
  EXPECT_EQ(host.receive(6, 2s), twice);
}

TEST_F(IntentsProcess, UnknownOrEmptyIdentifierChangesNothingAndSucceeds) {
  platform::testing::DatagramReceiver host(dir_ / "runtime" / "vondrel-notes" / "widget-host.sock");
  // The raw file is kept, not its decoded content, so that even a rewrite with the same tasks
  // would show if it changed a byte.
  const std::string sealed = files::readFile(store() / "widget-snapshot.vdenc").value();
  const auto started = Clock::now();
  testing::ProcessResult unknown, empty;
  // The two runs overlap, so the test lasts about one wait of 2.5 s instead of two. Each thread
  // writes a result of its own.
  std::thread first([&] { unknown = testing::runProcess(arguments("nope"), options()); });
  std::thread second([&] { empty = testing::runProcess(arguments(""), options()); });
  first.join();
  second.join();
  for (const auto* run : {&unknown, &empty}) {
    EXPECT_EQ(run->exitStatus, 0);
    EXPECT_EQ(run->out + run->err, "");
  }
  // Measured after both joins, so it bounds the longer of the two runs.
  EXPECT_GE(Clock::now() - started, 2500ms);  // the wait happens all the same
  EXPECT_TRUE(host.drain().empty());
  EXPECT_EQ(files::readFile(store() / "widget-snapshot.vdenc").value(), sealed);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(IntentsProcess, TerminationDuringTheWaitHidesAtOnceAndSucceeds) {
  // "-dash" also shows that an identifier beginning with "-" is taken verbatim.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // Written anew for each signal, because the round before has hidden the only task.
    ASSERT_TRUE(Store::writeSnapshot(platform_, R"({"schema":1,"generatedAt":"g","language":"de","tasks":[{"id":"-dash","title":"T","overdue":false,"priority":1}]})"));
    const auto started = Clock::now();
    testing::ChildProcess child(arguments("-dash"), options());
    // The signal is held back until the completion is stored; sent earlier, it could end the child
    // before there was anything to hide.
    ASSERT_TRUE(waitUntilCompleted("-dash"));
    child.signal(signal);
    EXPECT_EQ(child.wait(), 0);
    // Less than the full wait of 2500 ms, so the signal must have cut it short.
    EXPECT_LT(Clock::now() - started, 2000ms);
    EXPECT_TRUE(ids().empty());
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, and here none ever does. A
// run that did not look at the file type could hang instead of failing.
TEST_F(IntentsProcess, SnapshotOrKeyThatIsAFifoFailsAtOnce) {
  for (const char* name : {"widget-snapshot.vdenc", "widget-test-key"}) {
    SCOPED_TRACE(name);
    const fs::path file = store() / name;
    // Kept so that the file can be put back, which leaves exactly one of the two replaced in each
    // round.
    const std::string saved = files::readFile(file).value();
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const auto run = testing::runProcess(arguments("t1"), options());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "VondrelNotesIntents: CompleteVondrelTaskIntent: read " + file.string() + ": not a regular file\n");
    // The FIFO has to go first, since the file is created anew under the same name.
    fs::remove(file);
    ASSERT_TRUE(files::createFileExclusively(file, saved, 0600));
  }
}

TEST_F(IntentsProcess, FailedCompletionIsOneLineAndStatusOne) {
  // A file now holds the name of the queue folder, so the snapshot can still be written but the
  // command cannot be queued.
  ASSERT_TRUE(files::replaceFile(store() / "widget-commands", "in the way"));
  const auto run = testing::runProcess(arguments("t1"), options());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  // Only the beginning is compared, because the path and the system's reason follow.
  EXPECT_TRUE(run.err.starts_with("VondrelNotesIntents: CompleteVondrelTaskIntent: open folder ")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  EXPECT_TRUE(shownCompleted("t1"));  // written before the failure, and not hidden
}

TEST_F(IntentsProcess, AnyOtherCommandLineIsAUsageError) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"perform"},
      {"perform", "CompleteVondrelTaskIntent", "--taskID"},
      {"perform", "CompleteVondrelTaskIntent", "--taskID", "t1", "extra"},
      {"run", "CompleteVondrelTaskIntent", "--taskID", "t1"},
      {"perform", "OtherIntent", "--taskID", "t1"},
      {"perform", "CompleteVondrelTaskIntent", "--taskid", "t1"},
  };
  const std::string sealed = files::readFile(store() / "widget-snapshot.vdenc").value();
  for (const auto& extra : cases) {
    // The program path comes first as argv[0], so the first case, an empty list, is a call without
    // arguments.
    std::vector<std::string> argv{VONDREL_VONDRELNOTESINTENTS_PATH};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto run = testing::runProcess(argv, options());
    // 64 is EX_USAGE of sysexits.h, distinct from the 1 that a failed run gives.
    EXPECT_EQ(run.exitStatus, 64);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "usage: VondrelNotesIntents perform CompleteVondrelTaskIntent --taskID TASK_ID\n");
  }
  // No rejected command line has touched the snapshot.
  EXPECT_EQ(files::readFile(store() / "widget-snapshot.vdenc").value(), sealed);
}

}  // namespace
}  // namespace vondrel
