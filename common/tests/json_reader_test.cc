/*
 * Checks how a JSON document is read into a record and how failures are described. The tests go
 * through `readItem`, which hands the root object to `members`, and that calls back with each
 * known member's index and path. The cases fix which failure wins when a text has several: bad
 * syntax or a repeated name is reported ahead of a member of the wrong type.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

namespace vondrel::json {
namespace {

struct Item {
  std::string name;
  std::optional<std::vector<std::int64_t>> sizes;
};

// The position here is the index handed to the callback in `readItem`, so the order of names and
// the branches there must change together. It is also the order in which failing members are
// reported.
constexpr Names<2> kItemMembers{{"name", "sizes"}};

Read<Item> readItem(Input text) {
  return readDocument<Item>(text, [](Object root, Item& item) {
    // The mask marks required members by index: `1u` sets bit 0, so a missing `name` fails while
    // `sizes` may be absent.
    return members(root, Path{}, kItemMembers, 1u, [&](std::size_t index, Value& value, const Path& at) {
      return index == 0 ? read(value, at, item.name) : read(value, at, item.sizes);
    });
  });
}

TEST(JsonReader, FailuresNameTheMemberAndTheReason) {
  struct Case {
    std::string text;
    std::string failure;  // empty: reads; else the start of the description
  };
  // The number 9223372036854775808 is 2^63, one above the largest signed 64-bit value. It is sound
  // JSON, so the failure names the element `sizes[0]` and does not start with "not JSON".
  for (const auto& [text, expected] : std::vector<Case>{
           {R"({"name":"a","sizes":null,"other":[}]})", "not JSON: "},
           {R"({"name":"a","sizes":null,"other":1})", ""},
           {R"({"name":"a","sizes":[1,2]})", ""},
           {"[]", "expected an object, found an array"},
           {R"({"Name":"a"})", "name: missing"},
           {R"({"name":null})", "name: expected a string, found null"},
           {R"({"name":"a","sizes":[1,"2"]})", "sizes[1]: expected an integer, found a string"},
           {R"({"name":"a","sizes":[1.0]})", "sizes[0]: expected an integer, found a number with a fraction or exponent"},
           {R"({"name":"a","sizes":[9223372036854775808]})",
            "sizes[0]: expected an integer, found one outside the signed 64-bit range"},
           {R"({"name":"a","sizes":{}})", "sizes: expected an array, found an object"},
           // Every value is checked, read or not; a fault later in the text outranks one before it.
           {R"({"name":"a","other":[1,tru]})", "not JSON: "},
           {R"({"name":"a","other":{"x":nul}})", "not JSON: "},
           {R"({"name":"a","other":-})", "not JSON: "},
           {R"({"name":"a","other":"\q"})", "not JSON: "},
           {R"({"name":"a","other":[1 2]})", "not JSON: "},
           {R"({"name":"a" "sizes":[1]})", "not JSON: "},
           {R"({"name":"a","other":1e999999})", "not JSON: "},
           {R"({"name":"a","other":123456789012345678901234567890})", "not JSON: "},
           {R"({"name":1,"sizes":[1,)", "not JSON: "},
           {R"({"name":"a"}})", "not JSON: "},
           // Members fail in the record's order, whatever their order in the text.
           {R"({"sizes":["x"],"name":1})", "name: expected a string, found a number"},
           {R"({"sizes":["x"]})", "name: missing"},
           {R"({"\u006eame":"a","sizes":[1]})", ""},
       }) {
    SCOPED_TRACE(text);
    const auto item = readItem(text);
    if (expected.empty()) {
      EXPECT_TRUE(item.has_value()) << item.error().describe();
    } else {
      ASSERT_FALSE(item.has_value());
      // simdjson's own wording follows "not JSON: ".
      EXPECT_EQ(item.error().describe().substr(0, expected.size()), expected);
    }
  }
}

// A std::string with spare capacity is read in place: whatever lies in that capacity after the
// text must not count, so each text reads the same in place as from a copy.
TEST(JsonReader, TextReadInPlaceEndsWhereTheStringEnds) {
  // Mixes complete texts with ones cut off inside an object, a string and an array, since the cut
  // ones are those that stray bytes could complete.
  for (const std::string text : {R"({"name":"a","sizes":[1,2]})", R"({"name":"a","sizes":[1,2])", R"({"name":"a")",
                                 R"({"name":"a","sizes":[1,2]} )", R"({"name":"ab)", R"({"name":"a","sizes":[1,)"}) {
    SCOPED_TRACE(text);
    // The tail is chosen to finish a cut text. If it counted, `{"name":"a"` would go on as
    // `,"sizes":[3]}` and gain a size that the string does not hold, and the quotes would close
    // the open string in `{"name":"ab`.
    std::string padded = text + R"(,"sizes":[3]}}}]]"""""""""""""""""""""""""""""""""""""""""""""""""""""""""""""""""""""""""""")";
    padded.resize(text.size());  // the rest stays in the capacity
    // Without `readPadding` spare bytes after the text, the case this test is about would not be
    // set up.
    ASSERT_GE(padded.capacity(), padded.size() + readPadding);
    const auto inPlace = readItem(Input(padded));
    const auto copied = readItem(std::string_view(text));
    ASSERT_EQ(inPlace.has_value(), copied.has_value());
    if (inPlace) {
      EXPECT_EQ(inPlace->name, copied->name);
      EXPECT_EQ(inPlace->sizes, copied->sizes);
    } else {
      EXPECT_EQ(inPlace.error().describe(), copied.error().describe());
    }
  }
}

TEST(JsonReader, AMemberNameTwiceInAnyObjectFailsNamingIt) {
  // Builds an object with the 40 names `m0` to `m39` and then `m17` again, so that a repeat is
  // also found among many members and far from its first use.
  std::string wide = R"({"name":"a","other":{)";
  for (int i = 0; i < 40; ++i) wide += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += R"("m17":0}})";
  struct Case {
    std::string text;
    std::string failure;  // empty: reads
  };
  for (const auto& [text, expected] : std::vector<Case>{
           {R"({"name":"a","name":"b"})", "name: member name appears more than once"},
           {R"({"name":"a","\u006eame":"b"})", "name: member name appears more than once"},
           {R"({"name":"a","x":[1,{"y":[{"z":1,"z":2}]}]})", "x[1].y[0].z: member name appears more than once"},
           {R"({"sizes":[1],"sizes":"x","name":1})", "sizes: member name appears more than once"},
           {R"({"name":1,"x":{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":0,"e":1}})",
            "x.e: member name appears more than once"},
           {R"({"name":"a","x":{"y":{"z":1,"z":2}},"x":1})", "x: member name appears more than once"},
           {wide, "other.m17: member name appears more than once"},
           // Names are shown escaped and cut, so the failure stays one harmless line.
           {R"({"name":"a","x":{"a\nb\u001b]0;t\u0007":1,"a\nb\u001b]0;t\u0007":2}})",
            "x.a\\u000Ab\\u001B]0;t\\u0007: member name appears more than once"},
           {"{\"name\":\"a\",\"" + std::string(100, 'k') + "\":1,\"" + std::string(100, 'k') + "\":2}",
            std::string(63, 'k') + "\u2026: member name appears more than once"},
           {R"({"name":"a","x":{"name":"b"},"y":[{"name":1},{"name":2}]})", ""},
       }) {
    const auto item = readItem(text);
    if (expected.empty()) {
      EXPECT_TRUE(item.has_value()) << item.error().describe();
    } else {
      ASSERT_FALSE(item.has_value()) << text;
      // Compares the whole description, since path and wording are both fixed here, unlike the
      // syntax failures whose endings come from the parser.
      EXPECT_EQ(item.error().describe(), expected);
    }
  }
}

}  // namespace
}  // namespace vondrel::json
