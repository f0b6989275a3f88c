#include "widget_store/records.h"

#include <gtest/gtest.h>

namespace vondrel {
namespace {

constexpr std::string_view kTask = R"({"id":"t1","title":"Milch","overdue":false,"priority":2})";

std::string snapshotWith(std::string_view tasks, std::string_view rest = "") {
  return std::string(R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":)") +
         std::string(tasks) + std::string(rest) + "}";
}

// Each case either reads and is written back as `written`, or fails naming `member`.
struct SnapshotCase {
  const char* name;
  std::string input;
  std::string written;  // empty when the read must fail
  std::string member;
  std::string reason = {};
};

TEST(SnapshotJson, ReadsStrictlyAndWritesBackOnlyKnownMembers) {
  const std::string minimal = snapshotWith("[]");
  const SnapshotCase cases[] = {
      {"notes absent stays absent", minimal, minimal, ""},
      {"notes null is none", snapshotWith("[]", R"(,"notes":null)"), minimal, ""},
      {"empty notes stay present", snapshotWith("[]", R"(,"notes":[])"), snapshotWith("[]", R"(,"notes":[])"), ""},
      {"completed null and no dueAt are left out",
       snapshotWith(R"([{"id":"t1","title":"Milch","overdue":false,"priority":2,"completed":null}])"),
       snapshotWith(std::string("[") + std::string(kTask) + "]"), ""},
      {"every member in order",
       snapshotWith(R"([{"completed":true,"priority":-3,"overdue":true,"dueAt":"2025-03-15T09:00:00Z","title":"B","id":"x"}])",
                    R"(,"notes":[{"modifiedAt":"m","excerpt":"e","title":"T","id":"n1"}])"),
       snapshotWith(R"([{"id":"x","title":"B","dueAt":"2025-03-15T09:00:00Z","overdue":true,"priority":-3,"completed":true}])",
                    R"(,"notes":[{"id":"n1","title":"T","excerpt":"e","modifiedAt":"m"}])"),
       ""},
      {"unknown members are dropped",
       R"({"schema":7,"extra":{"deep":[1]},"generatedAt":"g","language":"en","tasks":[{"id":"t1","title":"Milch","overdue":false,"priority":2,"colour":"red"}]})",
       R"({"schema":7,"generatedAt":"g","language":"en","tasks":[)" + std::string(kTask) + "]}", ""},
      {"escaped solidus and unicode",
       snapshotWith(R"([{"id":"a\/b","title":"\u00fc \ud83d\ude00 /","overdue":false,"priority":0}])"),
       snapshotWith(R"([{"id":"a\/b","title":"ü 😀 \/","overdue":false,"priority":0}])"), ""},
      {"integer bounds",
       snapshotWith(R"([{"id":"a","title":"b","overdue":false,"priority":-9223372036854775808}])"),
       snapshotWith(R"([{"id":"a","title":"b","overdue":false,"priority":-9223372036854775808}])"), ""},
      {"tasks missing", R"({"schema":1,"generatedAt":"g","language":"de"})", "", "tasks", "missing"},
      {"tasks null", snapshotWith("null"), "", "tasks", "expected an array, found null"},
      {"priority as a string", snapshotWith(R"([{"id":"a","title":"b","overdue":false,"priority":1},)"
                                            R"({"id":"c","title":"d","overdue":false,"priority":"1"}])"),
       "", "tasks[1].priority", "expected an integer, found a string"},
      {"overdue as a number", snapshotWith(R"([{"id":"a","title":"b","overdue":1,"priority":1}])"), "",
       "tasks[0].overdue", "expected a boolean, found a number"},
      {"priority beyond int64", snapshotWith(R"([{"id":"a","title":"b","overdue":false,"priority":9223372036854775808}])"),
       "", "tasks[0].priority", "expected an integer, found one outside the signed 64-bit range"},
      {"priority with a fraction", snapshotWith(R"([{"id":"a","title":"b","overdue":false,"priority":1.0}])"), "",
       "tasks[0].priority"},
      {"id as a number", snapshotWith(R"([{"id":5,"title":"b","overdue":false,"priority":1}])"), "", "tasks[0].id"},
      {"completed as a string", snapshotWith(R"([{"id":"a","title":"b","overdue":false,"priority":1,"completed":"yes"}])"),
       "", "tasks[0].completed"},
      {"NUL in an id", snapshotWith(R"([{"id":"a\u0000b","title":"b","overdue":false,"priority":1}])"), "",
       "tasks[0].id", "contains the character U+0000"},
      {"note element not an object", snapshotWith("[]", R"(,"notes":[7])"), "", "notes[0]",
       "expected an object, found a number"},
      {"note member missing", snapshotWith("[]", R"(,"notes":[{"id":"n","title":"t","excerpt":"e"}])"), "",
       "notes[0].modifiedAt", "missing"},
      {"member names are case-sensitive", R"({"Schema":1,"generatedAt":"g","language":"de","tasks":[]})", "", "schema"},
      {"schema null", R"({"schema":null,"generatedAt":"g","language":"de","tasks":[]})", "", "schema",
       "expected an integer, found null"},
      {"top level is an array", "[]", "", "", "expected an object, found an array"},
      {"empty input", "", "", ""},
      {"trailing content", minimal + "x", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = decodeSnapshot(c.input);
    if (!c.written.empty()) {
      ASSERT_TRUE(read) << read.error().describe();
      EXPECT_EQ(encodeSnapshot(*read), c.written);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().member, c.member);
    if (!c.reason.empty()) {
      EXPECT_EQ(read.error().reason, c.reason);
    } else if (c.member.empty()) {
      EXPECT_TRUE(read.error().reason.starts_with("not JSON")) << read.error().reason;
    }
  }
}

TEST(SnapshotJson, ReadValuesAreTheRecord) {
  const auto read = decodeSnapshot(snapshotWith(R"([{"id":"t","title":"x","dueAt":null,"overdue":true,"priority":9}])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->schema, 1);
  EXPECT_EQ(read->language, "de");
  ASSERT_EQ(read->tasks.size(), 1u);
  EXPECT_EQ(read->tasks[0], (VondrelWidgetTask{"t", "x", std::nullopt, true, 9, std::nullopt}));
  EXPECT_FALSE(read->notes);
}

TEST(CommandJson, RoundTripsAndArraysOfCommands) {
  const VondrelWidgetCommand command{1, "complete", "a/b", "2025-03-14T08:30:00Z"};
  const std::string json = R"({"schema":1,"action":"complete","taskId":"a\/b","createdAt":"2025-03-14T08:30:00Z"})";
  EXPECT_EQ(encodeCommand(command), json);
  EXPECT_EQ(decodeCommand(json).value(), command);
  EXPECT_EQ(encodeCommands({}), "[]");
  const VondrelWidgetCommand both[] = {command, command};
  EXPECT_EQ(encodeCommands(both), "[" + json + "," + json + "]");
  EXPECT_EQ(decodeCommand(R"({"schema":1,"action":"complete","taskId":"a"})").error().member, "createdAt");
}

TEST(EmptySnapshot, HasExactlyTheFiveMembersAndStaysTheSame) {
  const auto& snapshot = empty();
  const std::string json = encodeSnapshot(snapshot);
  EXPECT_EQ(json, R"({"schema":1,"generatedAt":")" + snapshot.generatedAt + R"(","language":"de","tasks":[],"notes":[]})");
  EXPECT_EQ(snapshot.generatedAt.size(), 20u);
  EXPECT_EQ(&empty(), &snapshot);
}

}  // namespace
}  // namespace vondrel
