/*
 * Exercises the file helpers on real entries in a temporary folder: writing by replacement,
 * exclusive creation, limited reads, folder ownership checks and the removal of leftover
 * temporaries. The tests look at results from outside, through contents, permission bits, entry
 * counts and error codes. The sweep tests build names shaped like temporaries by hand, then
 * backdate and lock them so that age and lock decide separately. Several tests change process-wide
 * state such as the umask, so they must restore it, and those that give entries to another user
 * need the privilege to do so.
 */
#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "testing/temp_dir.h"

namespace vondrel::files {
namespace {

namespace fs = std::filesystem;

// Follows symbolic links, and masks off the file type so that only permission, set-id and sticky
// bits remain. If `stat` fails, the zeroed struct makes the result 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Directory iteration skips `.` and `..` but counts hidden names, so a leftover temporary, whose
// name starts with a dot, raises the count.
std::size_t entryCount(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Runs a block with a given umask and puts the old one back.
template <typename Body>
void withUmask(mode_t mask, Body body) {
  const mode_t old = ::umask(mask);
  // A failed `ASSERT_` inside a lambda body returns from that lambda only, so the old mask is
  // still put back.
  body();
  ::umask(old);
}

TEST(ReplaceFile, ReplacesWholeFileWithExactModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const auto file = dir / "secret";
  // With a umask of 0 nothing is taken away from the requested mode, so the 0600 found below comes
  // from `replaceFile` itself.
  withUmask(0, [&] {
    ASSERT_TRUE(replaceFile(file, "first", 0600));
    ASSERT_TRUE(replaceFile(file, "second, longer", 0600));
  });
  EXPECT_EQ(readFile(file).value(), "second, longer");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(entryCount(dir.path()), 1u);
}

TEST(ReplaceFile, WithoutModeUsesTheProcessDefault) {
  testing::TempDir dir;
  // The expected mode is the usual 0666 without the mask's bits: 0666 & ~027 = 0640.
  withUmask(027, [&] { ASSERT_TRUE(replaceFile(dir / "plain", "x")); });
  EXPECT_EQ(modeOf(dir / "plain"), 0640u);
}

TEST(ReplaceFile, FailureKeepsThePreviousEntryAndRemovesTheTemporary) {
  testing::TempDir dir;
  // A non-empty folder under the final name makes the rename fail after the temporary is written.
  fs::create_directories(dir / "target" / "inside");
  const auto result = replaceFile(dir / "target", "data", 0600);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("rename"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
  // Only `target` may remain in the folder; a count of 2 would mean the written temporary outlived
  // the failed rename.
  EXPECT_EQ(entryCount(dir.path()), 1u);

  // Parent folders are not created on the way: a missing one is reported as ENOENT.
  const auto missing = replaceFile(dir / "no-such-folder" / "file", "data");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(ReplaceFile, AWriterKilledWhileWritingLeavesNothingBehind) {
  testing::TempDir dir;
  ASSERT_TRUE(replaceFile(dir / "snapshot", "old", 0600));
  // The limit is set in a child because it would otherwise stay on the test process, and the
  // signal would end the whole run.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The file size limit kills the writer (SIGXFSZ) in the middle of writing its bytes.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)replaceFile(dir / "snapshot", std::string(1 << 20, 'x'), 0600);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // If the child survives its write it reaches `_exit(0)`, which counts as a normal exit and fails
  // here. So this line also proves that the limit was hit.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(readFile(dir / "snapshot").value(), "old");
  // A killed process runs no cleanup of its own, so a count of 1 means the partial bytes were not
  // left under any name in the folder.
  EXPECT_EQ(entryCount(dir.path()), 1u);
}

TEST(CreateFileExclusively, SecondCreatorGetsExistsAndFirstContentStays) {
  testing::TempDir dir;
  const auto file = dir / "key";
  ASSERT_TRUE(createFileExclusively(file, "winner", 0600));
  // The loser must get EEXIST without touching the content, and must not leave a temporary of its
  // own, which the entry count below checks.
  const auto second = createFileExclusively(file, "loser", 0600);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EEXIST);
  EXPECT_EQ(readFile(file).value(), "winner");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(entryCount(dir.path()), 1u);
}

// Sets a file's modification time `age` into the past.
void age(const fs::path& path, std::chrono::seconds age) {
  // Works in whole seconds. Both the access and the modification time are set to the same moment,
  // since `utimensat` takes them as a pair.
  const timespec when{::time(nullptr) - age.count(), 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(StaleTemporaries, LaterWritersRemoveOnlyDeadWritersOldTemporaries) {
  testing::TempDir dir;
  const auto file = dir / "widget-snapshot.vdenc";
  // The shape under test is a dot, the final name, a dot, sixteen lower-case hex digits and
  // `.tmp`. The three names differ only in their digits, so age and lock alone decide their fate.
  const std::string dead = ".widget-snapshot.vdenc.0123456789abcdef.tmp";
  const std::string young = ".widget-snapshot.vdenc.00000000000000aa.tmp";
  const std::string stalled = ".widget-snapshot.vdenc.00000000000000bb.tmp";
  // Old, but not a temporary of this file: another name, a wrong suffix, another file's.
  const std::string others[] = {".widget-snapshot.vdenc.0123456789ABCDEF.tmp", ".widget-snapshot.vdenc.0123.tmp",
                                ".widget-test-key.0123456789abcdef.tmp", "widget-snapshot.vdenc.0123456789abcdef.tmp"};
  for (const auto& name : {dead, young, stalled}) std::ofstream(dir / name) << "partial";
  for (const auto& name : others) std::ofstream(dir / name) << "other";
  // Five seconds past the threshold puts this one clearly on the stale side. `young` is not
  // backdated and keeps its creation time.
  age(dir / dead, staleTemporaryAge + std::chrono::seconds(5));
  age(dir / stalled, std::chrono::hours(1));
  for (const auto& name : others) age(dir / name, std::chrono::hours(1));
  // A live writer that has stalled for an hour still holds its lock.
  const int held = ::open((dir / stalled).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A `flock` lock belongs to the open file description, not to the process. A sweep that opens
  // the same file again therefore meets a conflicting lock even though it runs in this very
  // process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(replaceFile(file, "whole", 0600));
  EXPECT_FALSE(fs::exists(dir / dead));
  EXPECT_TRUE(fs::exists(dir / young));
  EXPECT_TRUE(fs::exists(dir / stalled));
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_EQ(readFile(file).value(), "whole");

  // Once its writer is gone, the stalled one is stale too; exclusive creation sweeps as well.
  ::close(held);
  // Fails because `file` already exists. The creation after it succeeds but is for another name,
  // so `stalled` is still there after both calls, although its lock is gone.
  ASSERT_FALSE(createFileExclusively(file, "again", 0600));
  ASSERT_TRUE(createFileExclusively(dir / "widget-test-key", "k", 0600));
  EXPECT_TRUE(fs::exists(dir / stalled));
  // Only a successful write to the same final name takes `stalled` away.
  ASSERT_TRUE(replaceFile(file, "whole", 0600));
  EXPECT_FALSE(fs::exists(dir / stalled));
  // `others[2]` is shaped as a temporary of `widget-test-key`. It survived the first `replaceFile`
  // above and went with the creation of that key, which shows that each writer sweeps for its own
  // name.
  EXPECT_FALSE(fs::exists(dir / others[2]));
}

TEST(StaleTemporaries, AFolderSweepTakesEveryDeadWritersOldTemporaryAndNothingElse) {
  testing::TempDir dir;
  // Unlike the sweep done by a writer, this one is not tied to one final name, so two unrelated
  // names must both go.
  const std::string dead[] = {".3F2504E0-4F89-41D3-9A0C-0305E82C3301.json.0123456789abcdef.tmp",
                              ".x.00000000000000ff.tmp"};
  const std::string young = ".0A2504E0-4F89-41D3-9A0C-0305E82C3301.json.00000000000000aa.tmp";
  const std::string stalled = ".1B2504E0-4F89-41D3-9A0C-0305E82C3301.json.00000000000000bb.tmp";
  // Old, but no writer's temporary: no final name, capital or short hex, no leading dot, no end.
  const std::string others[] = {"..0123456789abcdef.tmp", ".a.json.0123456789ABCDEF.tmp", ".a.json.0123.tmp",
                                "a.json.0123456789abcdef.tmp", ".a.json.0123456789abcdef", "A.json"};
  for (const auto& name : dead) std::ofstream(dir / name) << "partial";
  for (const auto& name : {young, stalled}) std::ofstream(dir / name) << "partial";
  for (const auto& name : others) std::ofstream(dir / name) << "other";
  for (const auto& name : dead) age(dir / name, staleTemporaryAge + std::chrono::seconds(5));
  age(dir / stalled, std::chrono::hours(1));
  for (const auto& name : others) age(dir / name, std::chrono::hours(1));
  // A folder with a perfectly matching name and enough age must stay, so the name and the time are
  // not sufficient: the entry's type counts too.
  fs::create_directory(dir / ".folder.0123456789abcdef.tmp");
  age(dir / ".folder.0123456789abcdef.tmp", std::chrono::hours(1));
  const int held = ::open((dir / stalled).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  removeStaleTemporariesIn(dir.path());
  for (const auto& name : dead) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / young));
  EXPECT_TRUE(fs::exists(dir / stalled));
  EXPECT_TRUE(fs::is_directory(dir / ".folder.0123456789abcdef.tmp"));
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;

  ::close(held);
  // Closing the descriptor released the lock, so the same call now removes `stalled`, while
  // `young` is still protected by its age.
  removeStaleTemporariesIn(dir.path());
  EXPECT_FALSE(fs::exists(dir / stalled));
  EXPECT_TRUE(fs::exists(dir / young));
}

TEST(ReadFile, ReportsMissingFilesAndFolders) {
  testing::TempDir dir;
  EXPECT_EQ(readFile(dir / "absent").error().code, ENOENT);
  // A folder can be opened for reading on Linux, but reading from it fails with EISDIR, and that
  // code must reach the caller.
  EXPECT_EQ(readFile(dir.path()).error().code, EISDIR);
  std::ofstream(dir / "empty").close();
  // An empty file is a success with an empty string, distinct from the error for a missing one.
  EXPECT_EQ(readFile(dir / "empty").value(), "");
}

TEST(ReadFile, RefusesWithoutBlockingWhatIsNotAWholeRegularFileWithinItsLimits) {
  testing::TempDir dir;
  // A plain read-only open of a FIFO waits for a writer. None ever comes here, so a blocking open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::ofstream(dir / "ten") << "0123456789";
  fs::create_symlink(dir / "ten", dir / "link");

  struct Case {
    fs::path path;
    ReadOptions options;
    int code;
  };
  const Case cases[] = {
      {dir / "fifo", {}, EINVAL},
      {"/dev/null", {}, EINVAL},
      {dir / "ten", {.maxBytes = 9}, EFBIG},
      {dir / "link", {.followLinks = false}, ELOOP},
      {dir / "ten", {.ownerOnly = true}, EACCES},
  };
  // The file holds ten bytes, so a limit of 9 refuses it while the limit of 10 below accepts it:
  // the bound is inclusive. The `ownerOnly` case relies on the umask leaving group or others some
  // access to `ten`.
  for (const auto& c : cases) {
    const auto read = readFile(c.path, c.options);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().code, c.code) << c.path;
  }
  EXPECT_EQ(readFile(dir / "ten", {.maxBytes = 10}).value(), "0123456789");
  ::chmod((dir / "ten").c_str(), 0600);
  EXPECT_EQ(readFile(dir / "ten", {.ownerOnly = true}).value(), "0123456789");
  // Changing the owner needs root or CAP_CHOWN. The mode is still 0600 at this point, so the
  // refusal that follows can rest only on the owner.
  ASSERT_EQ(::chown((dir / "ten").c_str(), 65534, 65534), 0);
  EXPECT_EQ(readFile(dir / "ten", {.ownerOnly = true}).error().message, "read " + (dir / "ten").string() + ": belongs to another user");
  EXPECT_EQ(readFile(dir / "link").value(), "0123456789");
}

TEST(OwnFolders, AreMadeWithMode700WhateverTheUmaskAndOnlyTheUsersOwnAreOpened) {
  testing::TempDir dir;
  const mode_t saved = ::umask(0);
  // Under a umask of 0, both the missing parent `a` and the final `b` must still come out as 0700.
  const auto made = createOwnFolder(dir / "a" / "b", false);
  ::umask(0177);  // even a umask that takes the owner's search bit leaves our folders usable
  const auto inner = createOwnFolderAt(made.value().get(), dir / "a" / "b", "c");
  ::umask(saved);
  // Checked only after the saved umask is back, because a failed `ASSERT_` returns at once and
  // would leave the altered mask to later tests.
  ASSERT_TRUE(inner) << inner.error().message;
  for (const auto* name : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir / name), 0700u) << name;

  // `wide` gets 0757, which lets others write but not the group, so one of the two write bits is
  // enough for a refusal.
  fs::create_directory(dir / "wide");
  fs::create_directory(dir / "theirs");
  ::chmod((dir / "wide").c_str(), 0757);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(dir / "a", dir / "link");
  std::ofstream(dir / "file").close();
  const struct {
    const char* name;
    int code;
    std::string reason;
  } refused[] = {
      {"wide", EACCES, "group or others can write to it (mode 757)"},
      {"theirs", EACCES, "belongs to another user"},
      {"link", ELOOP, "is a symbolic link"},
      {"file", ENOTDIR, "not a folder"},
  };
  for (const auto& c : refused) {
    const auto opened = openOwnFolder(dir / c.name, false);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().code, c.code) << c.name;
    EXPECT_EQ(opened.error().message, "open folder " + (dir / c.name).string() + ": " + c.reason);
  }
  ::chmod((dir / "a").c_str(), 0755);
  // The second argument decides whether a link is followed: `link` was refused with false above.
  // Mode 0755 passes because 0755 & 022 is 0: others may read the folder but not write to it.
  EXPECT_TRUE(openOwnFolder(dir / "link", true));
}

TEST(CreateDirectories, MakesMissingParentsAndAcceptsExistingFolders) {
  testing::TempDir dir;
  const auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(createDirectories(deep, 0700));
  // Repeating the call on folders that exist is a success, so callers need no check beforehand.
  ASSERT_TRUE(createDirectories(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  std::ofstream(dir / "file").close();
  // The parent is a regular file here, so nothing can be created below it and the call must report
  // failure.
  EXPECT_FALSE(createDirectories(dir / "file" / "below"));
}

}  // namespace
}  // namespace vondrel::files
