// The widget views as trees: which rows, texts, colours and actions each snapshot gives.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/iso8601.h"
#include "testing/temp_dir.h"
#include "view/layout.h"
#include "widget_extension/view.h"

namespace vondrel {
namespace {

using namespace view;
using Mode = VondrelNotesWidgetMode;

const Color accent{0.55, 0.34, 0.96, 1};
// Notes in this file are dated the evening before this instant, which is why their rows say
// "Yesterday".
const auto now = iso8601::parse("2025-03-14T09:00:00Z").value();

// A missing completed value and an explicit false are separate inputs; both must draw an open
// to-do.
VondrelWidgetTask task(std::string id, std::string title = "T", std::optional<bool> completed = std::nullopt) {
  return {std::move(id), std::move(title), std::nullopt, false, 1, completed};
}

VondrelWidgetNote note(std::string id, std::string excerpt = "E") {
  // The title is built first because the next statement moves the id away.
  std::string title = "Note " + id;
  return {std::move(id), std::move(title), std::move(excerpt), "2025-03-13T19:45:00Z"};
}

// Leaving notes out gives a snapshot without a notes list, which is not the same input as an empty
// list; the counters must show 0 for it.
VondrelNotesWidgetView widget(Mode mode, std::vector<VondrelWidgetTask> tasks = {},
                              std::optional<std::vector<VondrelWidgetNote>> notes = std::nullopt,
                              std::string language = "de") {
  VondrelWidgetSnapshot snapshot{1, "2025-03-14T08:30:00Z", std::move(language), std::move(tasks), std::move(notes)};
  return {{now, std::move(snapshot)}, mode, accent, "/nonexistent"};
}

// A paint that holds something other than a colour gives an empty result, so a comparison with a
// colour fails as an ordinary expectation instead of throwing. levelOf does the same for levels.
std::optional<Color> colorOf(const Paint& paint) {
  if (auto* color = std::get_if<Color>(&paint)) return *color;
  return std::nullopt;
}
std::optional<Level> levelOf(const Paint& paint) {
  if (auto* level = std::get_if<Level>(&paint)) return *level;
  return std::nullopt;
}

// Parents come before children and siblings in order, so the lists built by withTag, all and texts
// follow the tree. Tests that compare whole lists or use an index depend on it.
void walk(const Node& node, const std::function<void(const Node&)>& visit) {
  visit(node);
  for (const Node& child : node.children) walk(child, visit);
}

// The result points into the tree, so root must outlive it. A temporary tree is fine when the
// result is used up in the same expression.
std::vector<const Node*> withTag(const Node& root, std::string_view tag) {
  std::vector<const Node*> found;
  walk(root, [&](const Node& n) {
    if (n.tag == tag) found.push_back(&n);
  });
  return found;
}

template <class T>
std::vector<const T*> all(const Node& root) {
  std::vector<const T*> found;
  walk(root, [&](const Node& n) {
    // The pointer leads to the node's kind, not to the node, so the tag and children are out of
    // reach from here.
    if (auto* kind = std::get_if<T>(&n.kind)) found.push_back(kind);
  });
  return found;
}

std::vector<std::string> texts(const Node& root) {
  std::vector<std::string> found;
  for (const TextNode* t : all<TextNode>(root)) found.push_back(t->text);
  return found;
}

// The expectation records a wrong count and carries on; at() then throws if there is no match, so
// nothing is read from an empty list. The reference points into root and lives no longer than it.
const TextNode& onlyText(const Node& root, std::string_view tag) {
  auto nodes = withTag(root, tag);
  EXPECT_EQ(nodes.size(), 1u) << tag;
  return std::get<TextNode>(nodes.at(0)->kind);
}

TEST(WidgetView, ShowsTheFirstTwoToDosInOrderAndCountsThemAll) {
  // The second to-do is completed, which shows that done ones neither drop out of the rows nor out
  // of the count of 5.
  const auto view = widget(Mode::tasks, {task("a"), task("b", "T", true), task("c"), task("d"), task("e")});
  const Node content = view.content();
  const auto rows = withTag(content, "taskRow");
  ASSERT_EQ(rows.size(), 2u);
  const auto links = all<LinkNode>(content);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0]->url, "vondrel-notes://task/a");
  EXPECT_EQ(links[1]->url, "vondrel-notes://task/b");  // completed rows still show
  EXPECT_EQ(onlyText(content, "counterText").text, "5");
  EXPECT_TRUE(withTag(content, "emptyState").empty());

  // Fewer than two to-dos give just as many rows, with none added to fill the space.
  EXPECT_EQ(withTag(widget(Mode::tasks, {task("a")}).content(), "taskRow").size(), 1u);
  EXPECT_EQ(withTag(widget(Mode::tasks, {task("a"), task("b")}).content(), "taskRow").size(), 2u);
}

TEST(WidgetView, EmptyStatesFollowTheLanguageAndOnlyExactlyEnIsEnglish) {
  struct Case {
    Mode mode;
    std::string language;
    std::vector<std::string> shown;
  };
  const std::vector<std::string> tasksGerman = {"Vondrel Notes", "0", "Alles erledigt", "Keine offenen Aufgaben"};
  const std::vector<std::string> notesGerman = {"Vondrel Notes", "0", "Keine Notizen", "Erstelle eine Notiz in der App"};
  // "EN", "en-US", "en_US" and the empty string must fall back to German, since the match is exact
  // and case-sensitive.
  const std::vector<Case> cases = {
      {Mode::tasks, "de", tasksGerman},
      {Mode::tasks, "en", {"Vondrel Notes", "0", "All done", "No open tasks"}},
      {Mode::tasks, "EN", tasksGerman},
      {Mode::tasks, "en-US", tasksGerman},
      {Mode::tasks, "", tasksGerman},
      {Mode::notes, "de", notesGerman},
      {Mode::notes, "en", {"Vondrel Notes", "0", "No notes", "Create a note in the app"}},
      {Mode::notes, "en_US", notesGerman},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const Node content = widget(c.mode, {}, std::nullopt, c.language).content();
    // Comparing the whole list in tree order also catches an extra text, not just a wrong one.
    EXPECT_EQ(texts(content), c.shown);
    EXPECT_EQ(withTag(content, "emptyState").size(), 1u);
  }
  // The to-do empty state's icon has the two-level accent palette, the notes one plain accent.
  const Node empty = widget(Mode::tasks).content();
  const auto taskIcon = all<SymbolNode>(*withTag(empty, "emptyIcon").at(0));
  ASSERT_EQ(taskIcon.size(), 1u);
  EXPECT_EQ(taskIcon[0]->name, "checkmark.circle.fill");
  // The additional parentheses keep the preprocessor from splitting the macro's arguments at the
  // commas inside the braces.
  EXPECT_EQ(taskIcon[0]->palette, (std::pair{accent, accent.withOpacity(0.16)}));
  const Node notesEmpty = widget(Mode::notes).content();
  const auto noteIcon = all<SymbolNode>(*withTag(notesEmpty, "emptyIcon").at(0));
  EXPECT_EQ(noteIcon.at(0)->name, "note.text");
  EXPECT_EQ(colorOf(noteIcon.at(0)->color), accent);
}

TEST(WidgetView, CombinedCounterAddsToDosAndNotesWithTheWord) {
  struct Case {
    std::vector<VondrelWidgetTask> tasks;
    std::optional<std::vector<VondrelWidgetNote>> notes;
    std::string language;
    std::string counter;
  };
  // A missing notes list adds nothing, so three to-dos give 3, while one to-do and three notes
  // give 1 + 3 = 4.
  const std::vector<Case> cases = {
      {{task("a"), task("b"), task("c")}, std::nullopt, "de", "3 EINTRÄGE"},
      {{task("a"), task("b"), task("c")}, std::nullopt, "en", "3 ITEMS"},
      {{}, std::nullopt, "de", "0 EINTRÄGE"},
      {{task("a")}, std::vector{note("1"), note("2"), note("3")}, "en", "4 ITEMS"},
  };
  for (const Case& c : cases) {
    const Node content = widget(Mode::combined, c.tasks, c.notes, c.language).content();
    const TextNode& counter = onlyText(content, "counterText");
    EXPECT_EQ(counter.text, c.counter);
    EXPECT_EQ(counter.tracking, 0.45);
    EXPECT_EQ(colorOf(counter.color), accent.withOpacity(0.95));
  }
  // In the notes mode the one to-do isn't added: the counter stays at the 3 notes and has no word.
  EXPECT_EQ(onlyText(widget(Mode::notes, {task("a")}, std::vector{note("1"), note("2"), note("3")}).content(), "counterText").text, "3");
}

TEST(WidgetView, MediumColumnsTitlesAndCompactEmptyLine) {
  for (const std::string language : {"de", "en"}) {
    const auto view = widget(Mode::combined, {task("a")}, std::nullopt, language);
    const Node content = view.content();
    // The texts are copied out, so the returned list doesn't depend on the tree. at(0) throws if
    // the column is missing.
    const auto columnTexts = [&](std::string_view column) { return texts(*withTag(content, column).at(0)); };
    EXPECT_EQ(columnTexts("tasksColumn").at(0), "TO-DOS");
    EXPECT_EQ(columnTexts("notesColumn"),
              (std::vector<std::string>{language == "en" ? "NOTES" : "NOTIZEN", "0", language == "en" ? "No notes" : "Keine Notizen"}));
    EXPECT_EQ(withTag(content, "mediumTaskRow").size(), 1u);

    // The compact empty line spans its column and is at least 44 high.
    const Scene scene = view.body();
    const LayoutResult laidOut = layout(scene);
    const Rect column = laidOut.frameOf("notesColumn").value();
    const Rect empty = laidOut.frameOf("compactEmpty").value();
    // Equal widths show that the empty line fills its column instead of shrinking to its text.
    EXPECT_DOUBLE_EQ(empty.width, column.width);
    EXPECT_GE(empty.height, 44);
    EXPECT_EQ(laidOut.frameOf("divider")->width, 1);
  }
  // The language defaults to German. The wording is the compact one, unlike "Keine offenen
  // Aufgaben" in the small widget.
  EXPECT_EQ(texts(*withTag(widget(Mode::combined).content(), "tasksColumn").at(0)),
            (std::vector<std::string>{"TO-DOS", "0", "Keine offenen ToDos"}));
}

// The look is a set of plain values copied out of a row, so it can be compared after the row it
// came from is gone.
struct Look {
  std::optional<Color> fill;
  std::optional<Color> outline;
  bool checkmark;
  std::optional<Color> titleColor;
  std::optional<Color> strike;
  bool bar;
};

Look lookOf(const Node& row) {
  const Node& box = *withTag(row, "checkbox").at(0);
  const auto shapes = all<ShapeNode>(box);
  Look look;
  // The box's first shape is read for its fill and the second for its outline, so the order of the
  // shapes in the checkbox matters here. A second shape without a stroke throws.
  look.fill = colorOf(shapes.at(0)->fill);
  look.outline = colorOf(shapes.at(1)->stroke.value());
  look.checkmark = !withTag(box, "checkmark").empty();
  const TextNode& title = onlyText(row, "title");
  look.titleColor = colorOf(title.color);
  look.strike = title.strikethrough;
  const auto bars = withTag(row, "doneBar");
  // A bar counts when its first child is a shape filled with the system green. A doneBar node with
  // another fill reads as no bar, so an open row may still contain the node.
  look.bar = !bars.empty() && colorOf(std::get<ShapeNode>(bars[0]->children.at(0).kind).fill) == Color::systemGreen();
  return look;
}

TEST(WidgetView, DoneAndOpenToDosLookDifferentInBothRowKinds) {
  const auto view = widget(Mode::tasks);
  const Color green = Color::systemGreen();
  for (const bool medium : {false, true}) {
    SCOPED_TRACE(medium);
    // The rows are built straight from a to-do, so the widget's own snapshot can stay empty.
    auto row = [&](const VondrelWidgetTask& t) { return medium ? view.mediumTaskRow(t) : view.taskRow(t); };
    const Look done = lookOf(row(task("a", "T", true)));
    EXPECT_EQ(done.fill, green);
    EXPECT_EQ(done.outline, green);
    EXPECT_TRUE(done.checkmark);
    EXPECT_EQ(done.titleColor, green);
    EXPECT_EQ(done.strike, Color::systemGreen());
    EXPECT_TRUE(done.bar);
    // An explicit false and a missing value must look the same.
    for (const auto completed : {std::optional<bool>{false}, std::optional<bool>{}}) {
      const Look open = lookOf(row(task("a", "T", completed)));
      // The open fill is slightly fainter in the medium row, 0.035 against 0.045; the outline is
      // the same in both.
      EXPECT_EQ(open.fill, Color::white().withOpacity(medium ? 0.035 : 0.045));
      EXPECT_EQ(open.outline, Color::white().withOpacity(0.42));
      EXPECT_FALSE(open.checkmark);
      EXPECT_EQ(open.titleColor, Color::white());
      EXPECT_FALSE(open.strike);
      EXPECT_FALSE(open.bar);
    }
  }
}

TEST(WidgetView, DueLineOnlyInMediumRowsAndRedWhenOverdue) {
  const auto view = widget(Mode::combined);
  VondrelWidgetTask overdue = task("a");
  overdue.dueAt = "2025-03-10T12:00:00Z";
  overdue.overdue = true;
  // The small row leaves the due line out even though this to-do has a readable date and is
  // overdue.
  EXPECT_TRUE(withTag(view.taskRow(overdue), "due").empty());
  const Node row = view.mediumTaskRow(overdue);
  const TextNode& red = onlyText(row, "due");
  // 10 March 2025 was a Monday, and the expected time is the 12:00 of the UTC stamp.
  EXPECT_EQ(red.text, "Mo., 10. März, 12:00");
  EXPECT_EQ(colorOf(red.color), Color::systemRed().withOpacity(0.92));

  // The flag alone decides the colour: the date still lies four days before now, yet the line
  // turns secondary once the flag is false.
  overdue.overdue = false;
  EXPECT_EQ(levelOf(onlyText(view.mediumTaskRow(overdue), "due").color), Level::secondary);
  // Without a date, or with one that has no time of day, the row has no due line at all.
  for (const auto& dueAt : {std::optional<std::string>{}, std::optional<std::string>{"2025-03-10"}}) {
    overdue.dueAt = dueAt;
    EXPECT_TRUE(withTag(view.mediumTaskRow(overdue), "due").empty());
  }
}

TEST(WidgetView, NoteRowsShowExcerptOnlyWhenThereIsOne) {
  const auto view = widget(Mode::notes, {}, std::vector<VondrelWidgetNote>{}, "en");
  // The stamp is 13 hours and 15 minutes before now, so "Yesterday" goes by the calendar day and
  // not by a full 24 hours.
  EXPECT_EQ(texts(view.smallNoteRow(note("1", ""))), (std::vector<std::string>{"Note 1", "Yesterday"}));
  EXPECT_EQ(texts(view.noteRow(note("1", ""))), (std::vector<std::string>{"Note 1", "Yesterday"}));
  VondrelWidgetNote unreadable = note("1", "");
  unreadable.modifiedAt = "yesterday";
  EXPECT_EQ(texts(view.noteRow(unreadable)), (std::vector<std::string>{"Note 1", ""}));  // the date line stays
  // The small row allows two excerpt lines and the combined widget's row one, the same limits the
  // fitting test checks after layout.
  EXPECT_EQ(onlyText(view.smallNoteRow(note("1", "long")), "excerpt").lineLimit, 2);
  EXPECT_EQ(onlyText(view.noteRow(note("1", "long")), "excerpt").lineLimit, 1);
  EXPECT_EQ(all<LinkNode>(view.noteRow(note("a b")))[0]->url, "vondrel-notes://note/a%20b");
  EXPECT_EQ(all<PrivacySensitiveNode>(view.smallNoteRow(note("1"))).size(), 1u);
}

// The button's name says what it does to which to-do, in the widget's language, and whether the
// to-do is done is its checked state.
TEST(WidgetView, ButtonCarriesTheRawIdAndTheLanguagesLabelAndTheLinkTheEncodedId) {
  // The id mixes a space, a slash, a character of two bytes and the two marks that would end a
  // URL's path, so an encoding mistake shows up in the link.
  const std::string id = "a /ü#?";
  // The title is read back from a to-do so that the expected label quotes what the rows receive.
  const std::string title = task(id).title.str();
  for (const auto& [language, label] : std::vector<std::pair<std::string, std::string>>{
           {"en", "Mark \u201C" + title + "\u201D as completed"},
           {"de", "\u201E" + title + "\u201C als erledigt markieren"},
           {"EN", "\u201E" + title + "\u201C als erledigt markieren"}}) {
    const auto view = widget(Mode::tasks, {}, std::nullopt, language);
    auto done = task(id);
    done.completed = true;
    for (const Node& row : {view.taskRow(task(id)), view.mediumTaskRow(task(id))}) {
      const auto buttons = all<ButtonNode>(row);
      ASSERT_EQ(buttons.size(), 1u);
      EXPECT_EQ(buttons[0]->accessibilityLabel, label);
      EXPECT_EQ(buttons[0]->checked, false);
      // Reading the action back shows that the button's string holds the id unencoded and
      // unharmed, as the intent needs it to find the to-do.
      const auto intent = CompleteVondrelTaskIntent::fromAction(buttons[0]->action);
      ASSERT_TRUE(intent);
      EXPECT_EQ(intent->taskID.value, id);
      // The slash stays as it is, and ü becomes its two UTF-8 bytes, C3 and BC.
      EXPECT_EQ(all<LinkNode>(row).at(0)->url, "vondrel-notes://task/a%20/%C3%BC%23%3F");
    }
    for (const Node& row : {view.taskRow(done), view.mediumTaskRow(done)}) EXPECT_EQ(all<ButtonNode>(row).at(0)->checked, true);
  }
  // A link's URL must not be accepted as a button's action, even though it names a to-do too.
  EXPECT_FALSE(CompleteVondrelTaskIntent::fromAction("vondrel-notes://task/a"));
}

TEST(WidgetView, PathEncodingKeepsPathCharactersAndEncodesTheRestPerByte) {
  // A percent sign is itself encoded, so an id that already looks encoded is encoded once more.
  // The case with the null byte gives its length, because a string made from the bare literal
  // would end at that byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a /ü", "a%20/%C3%BC"},
      {"#", "%23"},
      {"?", "%3F"},
      {"%", "%25"},
      {"AZaz09-._~!$&'()*+,:=@/", "AZaz09-._~!$&'()*+,:=@/"},
      {";[]\"<>\\^`{|}", "%3B%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\0\x7f", 2), "%00%7F"},
      {"", ""},
  };
  for (const auto& [id, encoded] : cases) EXPECT_EQ(percentEncodePath(id), encoded) << id;
}

}  // namespace
}  // namespace vondrel

namespace vondrel {
namespace {

// WCAG's relative luminance of an sRGB colour, and the contrast of two of them.
double luminance(view::Color c) {
  // This undoes the sRGB curve for a channel between 0 and 1: a straight line near black, a power
  // above it. A value of 0.5 becomes about 0.214.
  auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  // The weights add up to 1, so white gives 1 and black 0. Opacity is ignored, so a translucent
  // colour has to go through over() first.
  return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
}
double contrast(view::Color a, view::Color b) {
  const double la = luminance(a), lb = luminance(b);
  // The lighter colour goes on top, so the order of the arguments doesn't matter. White against
  // black gives 1.05 / 0.05 = 21, and two equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
// `top` drawn over the opaque `bottom`.
view::Color over(view::Color top, view::Color bottom) {
  const double a = top.opacity;
  // White at half opacity over black gives 0.5 in each channel. The result is opaque, so it can
  // serve as the bottom of another call, as a row's fill does under its text.
  return {top.red * a + bottom.red * (1 - a), top.green * a + bottom.green * (1 - a), top.blue * a + bottom.blue * (1 - a), 1};
}
// A paint that is a level has no colour of its own here, so the foreground stands in for it.
view::Color resolved(const view::Paint& paint, view::Color foreground) {
  if (const auto* color = std::get_if<view::Color>(&paint)) return *color;
  return foreground;
}

// Every text colour of a high-contrast look, over every surface it is drawn on (both ends of the
// background, a row, the counter's disc), stands at 7:1 or more.
TEST(WidgetLook, HighContrastLooksKeepEveryTextAtSevenToOne) {
  const view::Color accent{0.55, 0.34, 0.96, 1};
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const auto p = VondrelNotesPalette::of({dark, true}, accent);
    std::vector<view::Color> surfaces;
    // Two background ends with three surfaces each make six, and the six text colours are measured
    // on each of them: 36 pairs per look.
    for (const auto& background : {p.backgroundFrom, p.backgroundTo}) {
      surfaces.push_back(background);
      surfaces.push_back(over(p.fill(0.052), background));
      surfaces.push_back(over(accent.withOpacity(0.13), background));
    }
    const std::vector<std::pair<const char*, view::Color>> texts = {
        {"primary", p.foreground},
        {"secondary", resolved(p.secondary, p.foreground)},
        {"tertiary", resolved(p.tertiary, p.foreground)},
        {"done", p.done},
        {"overdue", p.overdue},
        {"counts", p.accentText},
    };
    for (const auto& [name, color] : texts) {
      for (const auto& surface : surfaces) {
        // A text colour may be translucent, so it is blended with its surface before it is
        // measured; its bare value would give the wrong ratio.
        const view::Color seen = over(color, surface);
        EXPECT_GE(contrast(seen, surface), 7.0) << name;
      }
    }
    // The check mark is a symbol on a filled box and not text, so it is held to the lower 4.5.
    EXPECT_GE(contrast(p.checkmark, p.done), 4.5) << "check mark on a done box";
  }
}

// The dark look is the specified palette; the light one is its own and readable at 4.5:1.
TEST(WidgetLook, TheLightLookIsMadeFromTheDarkPaletteAndReadsAtFourAndAHalfToOne) {
  const view::Color accent{0.55, 0.34, 0.96, 1};
  const auto darkLook = VondrelNotesPalette::of({true, false}, accent);
  EXPECT_EQ(darkLook.backgroundFrom, (view::Color{0.055, 0.052, 0.072, 1}));
  EXPECT_EQ(darkLook.foreground, view::Color::white());
  // std::get throws if the dark look's secondary were a fixed colour, so this also pins the kind
  // of paint.
  EXPECT_EQ(std::get<view::Level>(darkLook.secondary), view::Level::secondary);
  const auto light = VondrelNotesPalette::of({false, false}, accent);
  for (const auto& background : {light.backgroundFrom, light.backgroundTo}) {
    for (const auto& color : {light.foreground, resolved(light.secondary, light.foreground), light.done, light.overdue,
                              light.accentText}) {
      // The surface is a row's fill over the background, and the text is blended onto that result,
      // so the order of the nested calls follows the order of drawing.
      EXPECT_GE(contrast(over(color, over(light.fill(0.052), background)), over(light.fill(0.052), background)), 4.5);
    }
  }
}

}  // namespace
}  // namespace vondrel
