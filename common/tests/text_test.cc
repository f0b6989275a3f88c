#include "common/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace vondrel {
namespace {

struct Item {
  Text name;
  std::optional<Text> note;
  bool operator==(const Item&) const = default;
};

// A list whose texts borrow from its store, as a reader makes them; the texts are long enough
// that a copy would never fit in a string's inline room.
RecordList<Item> borrowedList() {
  RecordList<Item> list;
  list.texts().reserve(4096);
  for (int i = 0; i < 3; ++i) {
    Item& item = list.emplace_back();
    list.texts().keep("name number " + std::to_string(i) + " of the borrowed list", item.name);
    list.texts().keep("a note that is also borrowed " + std::to_string(i), item.note.emplace());
  }
  return list;
}

void expectItems(const RecordList<Item>& list) {
  ASSERT_EQ(list.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].name, "name number " + std::to_string(i) + " of the borrowed list");
    EXPECT_EQ(*list[i].note, "a note that is also borrowed " + std::to_string(i));
  }
}

// Every way a record or a list can leave the list that holds its store keeps its texts, which
// the sanitizer run checks too (a text left pointing at a freed store would be read after free).
TEST(Text, RecordsAndListsThatLeaveTheirListKeepTheirTexts) {
  {
    Item copied;
    Item moved;
    {
      RecordList<Item> list = borrowedList();
      copied = list[0];
      moved = std::move(list[1]);
    }
    EXPECT_EQ(copied.name, "name number 0 of the borrowed list");
    EXPECT_EQ(moved.name, "name number 1 of the borrowed list");
    EXPECT_EQ(*moved.note, "a note that is also borrowed 1");
  }
  {
    RecordList<Item> moved;
    RecordList<Item> copied;
    RecordList<Item> assigned = borrowedList();
    {
      RecordList<Item> list = borrowedList();
      moved = std::move(list);
      copied = moved;
      assigned = copied;
    }
    expectItems(moved);
    expectItems(copied);
    expectItems(assigned);
    RecordList<Item> constructed(std::move(moved));
    expectItems(constructed);
    // A list moved from starts over with an empty store when it is filled again.
    moved.clear();
    moved.texts().reserve(8);
    moved.texts().keep("8 bytes!", moved.emplace_back().name);
    EXPECT_EQ(moved.front().name, "8 bytes!");
  }
  {
    // Records that move inside the list (erasing, growing past the room) keep their texts too.
    RecordList<Item> list = borrowedList();
    EXPECT_EQ(erase_if(list, [](const Item& item) { return item.name == "name number 1 of the borrowed list"; }), 1u);
    list.insert(list.begin() + 1, Item{"name number 1 of the borrowed list", Text("a note that is also borrowed 1")});
    for (int i = 0; i < 100; ++i) list.push_back(list[i % 3]);
    list.resize(3);
    expectItems(list);
  }
}

TEST(Text, AStoreWithoutRoomGivesTextsTheirOwnCopy) {
  TextStore store;
  store.reserve(8);
  Text fits;
  Text tooLong;
  Text empty;
  store.keep("12345678", fits);
  store.keep("no room left for this one", tooLong);
  store.keep("", empty);
  EXPECT_EQ(fits, "12345678");
  EXPECT_EQ(tooLong, "no room left for this one");
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(fits.knownValidUtf8() && tooLong.knownValidUtf8());
  EXPECT_FALSE(Text("made by hand").knownValidUtf8());
  EXPECT_TRUE(Text(fits).knownValidUtf8());
}

}  // namespace
}  // namespace vondrel
