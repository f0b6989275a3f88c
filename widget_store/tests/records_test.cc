/*
 * Checks the JSON form of the records in both directions: which input is read, how a refusal names
 * the member at fault, and the exact text written. Reading is tested by writing the record back,
 * which also pins member order, absent members and escaping. The encoder is compared with a
 * second, plainer writer built on `json::Writer`, over strings chosen to strain its escaping and
 * its reserved room. The empty snapshot is covered as well, as one shared object whose timestamp
 * stays the same.
 */
#include "widget_store/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"

namespace vondrel {
namespace {

// Members stand in the order the encoder uses, so the constant serves both as input and as
// expected output.
constexpr std::string_view kTask = R"({"id":"t1","title":"Milch","overdue":false,"priority":2})";

// `tasks` is pasted in as raw JSON, which lets a case put null in place of the array. `rest`
// follows it directly and has to bring its own leading comma.
std::string snapshotWith(std::string_view tasks, std::string_view rest = "") {
  return std::string(R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":)") +
         std::string(tasks) + std::string(rest) + "}";
}

// Each case either reads and is written back as `written`, or fails naming `member`.
struct SnapshotCase {
  const char* name;
  std::string input;
  std::string written;  // empty when the read must fail
  // Path to the value at fault, with indexes counted from zero: tasks[1].priority is in the second
  // task. Empty when the document as a whole is refused.
  std::string member;
  // Left empty, the text is not compared, except that a refusal without a member must then begin
  // with "not JSON".
  std::string reason = {};
};

TEST(SnapshotJson, ReadsStrictlyAndWritesBackOnlyKnownMembers) {
  const std::string minimal = snapshotWith("[]");
  // Some cases belong in pairs. An absent or null `notes` is written as nothing, but an empty
  // array stays. The priority -9223372036854775808 is the least 64-bit value and is read, while
  // 9223372036854775808 is one past the greatest and is refused. Schema 7 is read, so the number
  // is not held to 1.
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
      // Compares text and not records, so member order, left-out members and the escaped solidus
      // are checked too.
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

// The snapshot as the generic writer writes it, escaping each member name as it goes.
std::string writtenByName(const VondrelWidgetSnapshot& snapshot) {
  json::Writer out;
  out.beginObject().key("schema").integer(snapshot.schema);
  out.key("generatedAt").string(snapshot.generatedAt).key("language").string(snapshot.language);
  out.key("tasks").beginArray();
  for (const auto& task : snapshot.tasks) {
    out.beginObject().key("id").string(task.id).key("title").string(task.title);
    if (task.dueAt) out.key("dueAt").string(*task.dueAt);
    out.key("overdue").boolean(task.overdue).key("priority").integer(task.priority);
    if (task.completed) out.key("completed").boolean(*task.completed);
    out.endObject();
  }
  out.endArray();
  if (snapshot.notes) {
    out.key("notes").beginArray();
    for (const auto& note : *snapshot.notes) {
      out.beginObject().key("id").string(note.id).key("title").string(note.title);
      out.key("excerpt").string(note.excerpt).key("modifiedAt").string(note.modifiedAt).endObject();
    }
    out.endArray();
  }
  out.endObject();
  return std::move(out).take();
}

// Records are written with their member names as constants, in room reserved once per record: the
// same text as the generic writer's for strings with an escape, a character outside ASCII or an
// ill-formed sequence at every place of lengths 0 to 40 in every member, and for records that
// outgrow the room the snapshot reserves up front.
TEST(SnapshotJson, RecordsAreWrittenAsTheGenericWriterWritesThem) {
  // The NUL is built with a count because the literal "\0" would become an empty string. The
  // ill-formed sequences have to come out the same from both writers, whatever that is.
  const std::vector<std::string> specials = {
      "\"", "\\", "/", "\b", std::string(1, '\0'), "\x1f", "\xc3\xbc", "\xf0\x9f\x98\x80",
      "\xe2\x82",      // truncated sequence
      "\x80",          // lone continuation byte
      "\xc0\xaf",      // overlong solidus
      "\xed\xa0\x80",  // a surrogate
  };
  // The least value is written as a subtraction because 9223372036854775808 without its sign does
  // not fit a signed 64-bit literal.
  const std::int64_t priorities[] = {0, 7, -1, 9223372036854775807, -9223372036854775807 - 1};
  VondrelWidgetSnapshot all{1, "2025-03-14T08:30:00Z", "de", {}, std::vector<VondrelWidgetNote>{}};
  std::size_t n = 0;
  for (const std::string& special : specials) {
    for (std::size_t size = 0; size <= 40; ++size) {
      // Runs to `at == size`, which appends the special at the end. Each special gets 1 + 2 + ...
      // + 41 = 861 texts, so the twelve of them make 10332 records.
      for (std::size_t at = 0; at <= size; ++at, ++n) {
        std::string text;
        for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);  // a misplaced byte shows
        text.insert(at, special);
        // The remainders of `n` vary the other members and repeat after 30 records. With n = 4
        // there is no `dueAt`, `overdue` is false, the priority is the least value and `completed`
        // is true; with n = 3 `dueAt` is set, `overdue` is true, the priority is the greatest
        // value and `completed` is absent.
        const VondrelWidgetTask task{text, text, n % 2 ? std::optional(text) : std::nullopt, n % 3 == 0,
                                     priorities[n % 5], n % 3 ? std::optional(n % 2 == 0) : std::nullopt};
        const VondrelWidgetNote note{text, text, text, text};
        VondrelWidgetSnapshot one{1, "2025-03-14T08:30:00Z", "de", {task}, std::vector<VondrelWidgetNote>{note}};
        ASSERT_EQ(encodeSnapshot(one), writtenByName(one)) << "size " << size << " at " << at;
        all.tasks.push_back(task);
        all.notes->push_back(note);
      }
    }
  }
  // One snapshot with all the records adds what single ones cannot show: the commas between
  // elements and the growth over many records.
  EXPECT_EQ(encodeSnapshot(all), writtenByName(all));
  // One such string takes 18000 bytes in the output, so a task with three takes 54000, a note with
  // four 72000, and the whole snapshot over 300000.
  const std::string escapes(3000, '\x01');  // six bytes each once written
  const VondrelWidgetTask large{escapes, escapes, escapes, true, 1, true};
  const VondrelWidgetNote largeNote{escapes, escapes, escapes, escapes};
  const VondrelWidgetSnapshot outgrown{1, "2025-03-14T08:30:00Z", "de", {large, large, large},
                                       std::vector<VondrelWidgetNote>{largeNote, largeNote}};
  EXPECT_EQ(encodeSnapshot(outgrown), writtenByName(outgrown));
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
  // The identifier a/b is written as a\/b and reads back without the backslash.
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
  // The length of a timestamp such as 2025-03-14T08:30:00Z, in whole seconds with a closing Z.
  EXPECT_EQ(snapshot.generatedAt.size(), 20u);
  // The same object comes back on later calls, so its timestamp does not move and a snapshot read
  // before the first write can be compared with `empty()`.
  EXPECT_EQ(&empty(), &snapshot);
}

}  // namespace
}  // namespace vondrel
