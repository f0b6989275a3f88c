#include "common/json_reader.h"

#include <gtest/gtest.h>

namespace vondrel::json {
namespace {

struct Item {
  std::string name;
  std::optional<std::vector<std::int64_t>> sizes;
};

Read<Item> readItem(std::string_view text) {
  simdjson::dom::parser parser;
  auto root = parseObject(parser, text);
  if (!root) return std::unexpected(root.error());
  const Path path;
  Item item;
  VONDREL_READ_INTO(item.name, required<std::string>(*root, path.child("name")));
  const Path sizesPath = path.child("sizes");
  if (const auto sizes = optional(*root, sizesPath)) VONDREL_READ_INTO(item.sizes, arrayOf<std::int64_t>(*sizes, sizesPath));
  return item;
}

TEST(JsonReader, FailuresNameTheMemberAndTheReason) {
  struct Case {
    std::string text;
    std::string failure;  // empty: reads; else the start of the description
  };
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

TEST(JsonReader, AMemberNameTwiceInAnyObjectFailsNamingIt) {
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
           {wide, "other.m17: member name appears more than once"},
           {R"({"name":"a","x":{"name":"b"},"y":[{"name":1},{"name":2}]})", ""},
       }) {
    const auto item = readItem(text);
    if (expected.empty()) {
      EXPECT_TRUE(item.has_value()) << item.error().describe();
    } else {
      ASSERT_FALSE(item.has_value()) << text;
      EXPECT_EQ(item.error().describe(), expected);
    }
  }
}

}  // namespace
}  // namespace vondrel::json
