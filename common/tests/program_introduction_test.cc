// Every program answers a lone "--help" or "--version" and treats those words like any other
// argument when they come with more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/program_info.h"
#include "testing/spawn.h"

namespace vondrel {
namespace {

// `name` is more than a label: it is also the exact word the program must print about itself in
// its version and usage lines.
struct Program {
  const char* name;
  const char* path;
};

// The paths are macros that must be defined when this test is compiled. A program added here is
// covered by the help and version test without further changes.
const Program kPrograms[] = {
    {"VondrelNotesWidgetBridge", VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH},
    {"VondrelNotesWidget", VONDREL_VONDRELNOTESWIDGET_PATH},
    {"VondrelNotesIntents", VONDREL_VONDRELNOTESINTENTS_PATH},
    {"VondrelCalendarHelper", VONDREL_VONDRELCALENDARHELPER_PATH},
    {"vondrel-native-ocr", VONDREL_VONDREL_NATIVE_OCR_PATH},
};

TEST(ProgramIntroductionTest, EveryProgramAnswersHelpAndVersionAlone) {
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program.name);
    const auto version = testing::runProcess({program.path, "--version"});
    EXPECT_EQ(version.exitStatus, 0);
    // The whole output is compared, so the line must be the name, one space, the shared version
    // and a newline, with nothing before or after.
    EXPECT_EQ(version.out, std::string(program.name) + " " + std::string(program_info::version()) + "\n");
    EXPECT_EQ(version.err, "");

    const auto help = testing::runProcess({program.path, "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    // `rfind` with position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the text.
    EXPECT_EQ(help.out.rfind("usage: " + std::string(program.name), 0), 0u) << help.out;
    EXPECT_EQ(help.out.back(), '\n');
    EXPECT_EQ(help.err, "");
  }
}

// Looks for each word anywhere in the help text, so order and layout may change freely, but
// dropping or renaming a command fails.
TEST(ProgramIntroductionTest, HelpNamesEveryCommandOrMode) {
  struct Case {
    const char* path;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH,
       {"reload", "write-snapshot", "read-snapshot", "read-commands", "complete-task", "key-status"}},
      {VONDREL_VONDRELNOTESWIDGET_PATH, {"render", "press", "inspect", "serve", "desktop"}},
      {VONDREL_VONDRELNOTESINTENTS_PATH, {"perform CompleteVondrelTaskIntent"}},
      {VONDREL_VONDRELCALENDARHELPER_PATH,
       {"status", "requestAccess", "calendars", "events", "upsertTodo", "removeEvent"}},
      {VONDREL_VONDREL_NATIVE_OCR_PATH, {"IMAGE", "--serve"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto help = testing::runProcess({c.path, "--help"});
    for (const auto& word : c.words) EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
}

// The exit status and error text differ from program to program, so each case states its own.
// Standard output must stay empty in all of them, which shows that no help or version text slipped
// out.
TEST(ProgramIntroductionTest, TheWordsWithMoreArgumentsKeepEachProgramsOwnAnswer) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "--version", "reload"}, 64, "Unbekannter Befehl.\n"},
      {{VONDREL_VONDREL_NATIVE_OCR_PATH, "--help", "image.png"}, 2, "NATIVE_OCR_INPUT_INVALID\n"},
      {{VONDREL_VONDRELNOTESINTENTS_PATH, "--help", "x"}, 64,
       "usage: VondrelNotesIntents perform CompleteVondrelTaskIntent --taskID TASK_ID\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    const auto run = testing::runProcess(c.argv);
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

// The helper takes its request from standard input. With the extra argument, `--version` gets no
// version answer: the empty object `{}` is judged as a request, and the error comes as JSON on
// standard output with status 1.
TEST(ProgramIntroductionTest, TheCalendarHelperStillReadsOnlyItsInputWhenGivenOtherArguments) {
  testing::ProcessOptions options;
  options.input = "{}";
  const auto run = testing::runProcess({VONDREL_VONDRELCALENDARHELPER_PATH, "--version", "x"}, options);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "{\"error\":\"Ungültige Kalenderanfrage.\"}\n");
}

}  // namespace
}  // namespace vondrel
