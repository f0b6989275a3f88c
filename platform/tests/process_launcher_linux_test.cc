/*
 * Runs real child processes through the platform's default launcher. One test uses run, which
 * waits and hands back exit status, signal and standard error text; the other uses start, which
 * finds a bare name through PATH and returns while the child still runs. That second test changes
 * PATH in a scoped environment and learns of the child's work through a file the child leaves
 * behind.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "common/files.h"
#include "platform/process_launcher.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"

namespace vondrel::platform {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(SpawnLauncher, RunGivesStatusSignalAndStandardErrorWithoutAShell) {
  auto& launcher = ProcessLauncher::platformDefault();
  const struct {
    Args arguments;
    int exitStatus;
    int signal;
    std::string errorOutput;
  } cases[] = {
      {{"/bin/sh", "-c", "echo out; echo 'bad; $HOME' >&2; exit 3"}, 3, 0, "bad; $HOME\n"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, -1, SIGTERM, ""},
      {{"/bin/echo", "a b", "; exit 1"}, 0, 0, ""},
  };
  // An exit status of -1 marks a child ended by a signal, while signal 0 marks one that exited by
  // itself.
  for (const auto& c : cases) {
    const auto ended = launcher.run(c.arguments);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->exitStatus, c.exitStatus);
    EXPECT_EQ(ended->signal, c.signal);
    EXPECT_EQ(ended->errorOutput, c.errorOutput);
  }
  const auto missing = launcher.run(Args{"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot start /nonexistent/program: No such file or directory");
  // No PATH search for run.
  EXPECT_FALSE(launcher.run(Args{"true"}));
}

TEST(SpawnLauncher, StartSearchesPathAndDoesNotWait) {
  vondrel::testing::TempDir dir;
  vondrel::testing::ScopedEnvironment env;
  const auto record = dir / "record";
  // The script writes under a temporary name and then renames it, so the polling loop below finds
  // either no record or the whole argument.
  ASSERT_TRUE(files::replaceFile(dir / "opener", "#!/bin/sh\nsleep 0.2; printf '%s' \"$1\" > '" + record.string() + ".tmp'; mv '" +
                                                    record.string() + ".tmp' '" + record.string() + "'\n",
                                 0755));
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
  auto& launcher = ProcessLauncher::platformDefault();
  ASSERT_TRUE(launcher.start(Args{"opener", "x y"}));
  // Relies on the script's 0.2 second sleep: a start that waited for the child would find the
  // record here.
  EXPECT_FALSE(std::filesystem::exists(record));
  std::string argument;
  for (const auto deadline = std::chrono::steady_clock::now() + 5s; argument.empty() && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    argument = files::readFile(record).value_or("");
  }
  EXPECT_EQ(argument, "x y");
  EXPECT_FALSE(launcher.start(Args{"no-such-opener"}));
}

}  // namespace
}  // namespace vondrel::platform
