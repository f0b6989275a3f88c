/*
 * Drives VondrelNotesProvider through its placeholder, snapshot and timeline requests and compares
 * the entries with what the store holds. The tests write snapshots or damaged files into a
 * temporary directory, which an environment variable names as the store, and the provider reads
 * them back through the same platform doubles. Time comes from now_, which a test may move. ask()
 * collects one round of answers and expectAnswers() checks them, so a test mostly prepares the
 * store and names the expected content.
 */
#include "widget_extension/provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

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
using TimePoint = std::chrono::system_clock::time_point;

// Just one of the tasks has "dueAt" and "completed", so comparing the whole snapshot covers these
// fields both present and absent.
const std::string kSnapshot =
    R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"en","tasks":[)"
    R"({"id":"t1","title":"Milch","overdue":false,"priority":1},)"
    R"({"id":"t2","title":"Brot","dueAt":"2025-03-15T09:00:00Z","overdue":true,"priority":2,"completed":true},)"
    R"({"id":"t3","title":"Käse","overdue":false,"priority":0}],)"
    R"("notes":[{"id":"n1","title":"Plan","excerpt":"a/b","modifiedAt":"2025-03-13T10:00:00Z"}]})";

// Creates the directory first, because a test may start without one. The stream is a temporary and
// closes at the end of the statement, so the bytes are in the file before the next read.
void writeBytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class ProviderTest : public ::testing::Test, protected testing::StoreDoubles {
 protected:
  void SetUp() override { env_.set("VONDREL_NOTES_WIDGET_DIR", store().string()); }

  fs::path store() const { return dir_ / "store"; }
  fs::path snapshotFile() const { return store() / "widget-snapshot.vdenc"; }

  // Every content the provider can hand out, read at the moment `now_`.
  struct Answers {
    VondrelNotesEntry placeholder;
    std::vector<VondrelNotesEntry> snapshots;
    std::vector<Timeline> timelines;
  };
  // The completions write into a local variable by reference, so the provider has to call them
  // before its request returns. Collecting into vectors shows a completion that ran twice or not
  // at all.
  Answers ask() const {
    Answers answers{provider_.placeholder({}), {}, {}};
    provider_.getSnapshot({WidgetFamily::systemSmall, true},
                          [&](VondrelNotesEntry entry) { answers.snapshots.push_back(std::move(entry)); });
    provider_.getTimeline({WidgetFamily::systemMedium, false},
                          [&](Timeline timeline) { answers.timelines.push_back(std::move(timeline)); });
    return answers;
  }

  // Checks one round of answers: each completion ran once, the timeline holds one entry and
  // asks again 900 seconds on, and every entry but the placeholder carries `expected`.
  void expectAnswers(const VondrelWidgetSnapshot& expected,
                     VondrelNotesAvailability availability = VondrelNotesAvailability::available) const {
    const Answers answers = ask();
    // The placeholder stays empty and keeps the default availability even when the store is
    // broken.
    EXPECT_EQ(answers.placeholder, (VondrelNotesEntry{now_, empty()}));
    // ASSERT instead of EXPECT, since the next line reads the first element.
    ASSERT_EQ(answers.snapshots.size(), 1u);
    EXPECT_EQ(answers.snapshots[0], (VondrelNotesEntry{now_, expected, availability}));
    ASSERT_EQ(answers.timelines.size(), 1u);
    ASSERT_EQ(answers.timelines[0].entries.size(), 1u);
    EXPECT_EQ(answers.timelines[0].entries[0], (VondrelNotesEntry{now_, expected, availability}));
    EXPECT_EQ(answers.timelines[0].policy, TimelineReloadPolicy::after(now_ + 900s));
  }

  // A year after the dates in kSnapshot, so an entry dated from the snapshot instead of the clock
  // would fail.
  TimePoint now_ = std::chrono::sys_days{std::chrono::March / 14 / 2026} + 9h + 30min;
  // The lambda reads now_ at each call, so a change made by a test reaches the next request.
  VondrelNotesProvider provider_{platform_, [this] { return now_; }};
};

TEST_F(ProviderTest, WithoutASnapshotEveryAnswerCarriesTheEmptySnapshot) {
  expectAnswers(empty());
  EXPECT_FALSE(fs::exists(store() / "widget-test-key"));  // reading nothing makes no key
}

TEST_F(ProviderTest, AStoredSnapshotIsHandedOnWhole) {
  ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  expectAnswers(decodeSnapshot(kSnapshot).value());
}

// One provider answers both rounds, so content or time kept from the first would show. After the
// step the entry is dated 12:30 and the next reload is due at 12:45.
TEST_F(ProviderTest, EveryRequestReadsTheStoreAndTheClockAnew) {
  expectAnswers(empty());
  ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  now_ += 3h;
  expectAnswers(decodeSnapshot(kSnapshot).value());
}

// A snapshot that exists but cannot be read is never handed out as an empty list: the entry says
// whether its key is out of reach or the file itself is damaged.
TEST_F(ProviderTest, EveryFailureToReadTheSnapshotSaysWhetherTheKeyOrTheFileFailed) {
  constexpr auto locked = VondrelNotesAvailability::locked;
  constexpr auto unreadable = VondrelNotesAvailability::unreadable;
  const struct {
    const char* name;
    std::function<void()> damage;
    VondrelNotesAvailability availability;
  } cases[] = {
      {"file shorter than a sealed box", [&] { writeBytes(snapshotFile(), std::string(27, 'x')); }, unreadable},
      {"a FIFO in its place",
       [&] {
         fs::create_directories(store());
         // Opening a FIFO for reading normally waits for a writer, so a read that does not refuse
         // it would hang here.
         ASSERT_EQ(::mkfifo(snapshotFile().c_str(), 0600), 0);
       },
       unreadable},
      {"larger than any snapshot",
       [&] {
         writeBytes(snapshotFile(), "");
         // Grows the file to 64 GiB, far too much to load whole; resize_file needs the file to
         // exist already.
         fs::resize_file(snapshotFile(), 1ull << 36);
       },
       unreadable},
      // Altered or sealed under another key cannot be told apart; a key that changed is the
      // common cause.
      {"one byte altered",
       [&] {
         ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
         std::string bytes = files::readFile(snapshotFile()).value();
         // Flipping a bit changes the byte whatever it was, which writing a fixed value would not
         // guarantee.
         bytes[20] ^= 0x01;
         writeBytes(snapshotFile(), bytes);
       },
       locked},
      {"sealed under another key",
       [&] {
         ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
         // The key is replaced after the snapshot was sealed, so the file itself is still intact.
         writeBytes(store() / "widget-test-key", std::string(32, 'k'));
       },
       locked},
      {"key file readable by others",
       [&] {
         ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
         fs::permissions(store() / "widget-test-key", fs::perms::others_read, fs::perm_options::add);
       },
       locked},
      {"opens but is not a snapshot",
       [&] {
         const auto key = Store::testKey(platform_);
         ASSERT_TRUE(key);
         // Sealed with the store's own key, so it opens; the read then fails because the content
         // lacks fields such as the tasks and notes.
         writeBytes(snapshotFile(), Store::sealSnapshot(*key, R"({"schema":1,"language":"de"})").value());
       },
       unreadable},
      {"no shared container",
       [&] {
         env_.set("VONDREL_NOTES_WIDGET_DIR", "");
         container_ = platform::testing::FixedContainerLocator(std::nullopt);
       },
       unreadable},
      {"keychain locked",
       [&] {
         env_.set("VONDREL_NOTES_WIDGET_DIR", "");
         // The file has to exist, or the read could end at its absence before asking for the key.
         writeBytes(dir_ / "container" / "widget-snapshot.vdenc", std::string(64, 'x'));
         keys_.answerLookupsWith(-25308);
       },
       locked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one fixture and may change files, environment and container, so these are set
    // back first. The answer set on keys_ is not, so a row placed after "keychain locked" would
    // have to reset it.
    fs::remove_all(store());
    fs::remove_all(dir_ / "container");
    env_.set("VONDREL_NOTES_WIDGET_DIR", store().string());
    container_ = platform::testing::FixedContainerLocator(dir_ / "container");
    c.damage();
    // Reads the store directly first, which tells a row whose damage had no effect from a wrong
    // answer by the provider.
    ASSERT_FALSE(Store::readSnapshot(platform_)) << "the case does not break the read";
    expectAnswers(empty(), c.availability);
  }
}

}  // namespace
}  // namespace vondrel
