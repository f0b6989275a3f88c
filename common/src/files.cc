#include "common/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/descriptor.h"
#include "common/process_io.h"
#include "common/random.h"

namespace vondrel::files {
namespace {

namespace fs = std::filesystem;

FileError errorFor(std::string_view operation, const fs::path& path, int code) {
  std::string message(operation);
  message += ' ';
  message += path.string();
  message += ": ";
  message += std::strerror(code);
  return FileError{code, std::move(message)};
}

fs::path parentOf(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

constexpr std::size_t kSuffixLength = 16;  // hex digits of the random part of a temporary's name
constexpr std::string_view kTemporaryEnd = ".tmp";

std::string temporaryPrefix(const fs::path& path) { return "." + path.filename().string() + "."; }

// Whether `name` ends in "." + 16 lower-case hex digits + ".tmp", the end of every temporary's name.
bool hasTemporaryEnd(std::string_view name) {
  if (name.size() < 1 + kSuffixLength + kTemporaryEnd.size() || !name.ends_with(kTemporaryEnd)) return false;
  const std::size_t suffix = name.size() - kTemporaryEnd.size() - kSuffixLength;
  if (name[suffix - 1] != '.') return false;
  for (const char c : name.substr(suffix, kSuffixLength)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kSuffixLength + kTemporaryEnd.size() && name.starts_with(prefix) &&
         hasTemporaryEnd(name);
}

// A temporary of some file: "." + a final name of at least one character + the temporary end.
bool isAnyTemporaryName(std::string_view name) {
  return name.size() >= 2 + 1 + kSuffixLength + kTemporaryEnd.size() && name.starts_with('.') && hasTemporaryEnd(name);
}

// A complete, flushed temporary file beside the final one. Its descriptor stays open, holding an
// exclusive lock on the file, until the temporary has been moved into place; the lock tells
// `removeStaleTemporaries` that its writer is alive.
struct Temporary {
  fs::path path;
  Descriptor fd;
};

// Creates, locks, sets to `mode` and fills the file behind `fd`; `shown` names it in errors.
// The mode is set before any byte is written, so the umask can only narrow it and nothing is
// ever readable under wider permissions.
std::expected<void, FileError> fillTemporary(const Descriptor& fd, const fs::path& shown, std::string_view bytes,
                                             std::optional<mode_t> mode) {
  // Nobody else can hold a lock on a file this new, and a sweeper never touches a file this young.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  if (mode && ::fchmod(fd.get(), *mode) != 0) return std::unexpected(errorFor("chmod", shown, errno));
  if (auto written = process_io::writeAll(fd.get(), bytes); !written) {
    return std::unexpected(errorFor("write", shown, written.error()));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errorFor("flush", shown, errno));
  return {};
}

std::expected<Temporary, FileError> writeTemporary(const fs::path& path, std::string_view bytes,
                                                   std::optional<mode_t> mode) {
  const std::string suffix = random::secureHex(kSuffixLength / 2);
  if (suffix.size() != kSuffixLength) return std::unexpected(FileError{EIO, "random source failed"});
  const fs::path temporary = parentOf(path) / (temporaryPrefix(path) + suffix + std::string(kTemporaryEnd));

#ifdef O_TMPFILE
  // The bytes go into an unnamed file that gets its temporary name only once it is complete, so
  // a writer killed while writing (the long part of a large file) leaves nothing behind.
  if (Descriptor unnamed(::open(parentOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode.value_or(0666)));
      unnamed.get() >= 0) {
    if (auto filled = fillTemporary(unnamed, temporary, bytes, mode); !filled) return std::unexpected(filled.error());
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return Temporary{temporary, std::move(unnamed)};
    }
    // Without /proc the unnamed file cannot be linked; the named way below still works.
    const int code = errno;
    std::error_code ignored;
    if (code != ENOENT || fs::exists(self, ignored)) return std::unexpected(errorFor("create", temporary, code));
  }
#endif

  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666)));
  if (fd.get() < 0) return std::unexpected(errorFor("create", temporary, errno));
  if (auto filled = fillTemporary(fd, temporary, bytes, mode); !filled) {
    ::unlink(temporary.c_str());
    return std::unexpected(filled.error());
  }
  return Temporary{temporary, std::move(fd)};
}

}  // namespace

void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

namespace {

FileError errorWithReason(std::string_view operation, const fs::path& path, int code, std::string_view reason) {
  return FileError{code, std::string(operation) + ' ' + path.string() + ": " + std::string(reason)};
}

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::expected<std::string, FileError> readFileAt(int folder, const fs::path& folderPath, const std::string& name,
                                                 ReadOptions options) {
  // The path for messages is made only when one is needed.
  const auto shown = [&] { return folder == AT_FDCWD ? fs::path(name) : folderPath / name; };
  // O_NONBLOCK makes opening a FIFO return at once; it has no effect on reading a regular file.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.followLinks ? 0 : O_NOFOLLOW);
  Descriptor fd(::openat(folder, name.c_str(), flags));
  if (fd.get() < 0) {
    if (errno == ELOOP && !options.followLinks) return std::unexpected(errorWithReason("open", shown(), ELOOP, "is a symbolic link"));
    return std::unexpected(errorFor("open", shown(), errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errorFor("stat", shown(), errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(errorFor("read", shown(), EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(errorWithReason("read", shown(), EINVAL, "not a regular file"));
  if (options.ownerOnly) {
    if (info.st_uid != ::geteuid()) return std::unexpected(errorWithReason("read", shown(), EACCES, "belongs to another user"));
    if ((info.st_mode & 077) != 0) {
      return std::unexpected(errorWithReason("read", shown(), EACCES,
                                             "group or others have access (mode " + octalMode(info.st_mode) + ")"));
    }
  }
  const auto tooLarge = [&] {
    return std::unexpected(errorWithReason("read", shown(), EFBIG, "larger than " + std::to_string(options.maxBytes) + " bytes"));
  };
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size > options.maxBytes) return tooLarge();

  // One byte of room beyond the size lets the read that finds the end do so without growing.
  std::string content;
  content.resize(size + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      // A file that grows while it is read still never yields more than the limit.
      if (filled > options.maxBytes) return tooLarge();
      content.resize(content.size() + 4096);
    }
    const ssize_t got = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errorFor("read", shown(), errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > options.maxBytes) return tooLarge();
  content.resize(filled);
  return content;
}

std::expected<std::string, FileError> readFile(const fs::path& path, ReadOptions options) {
  return readFileAt(AT_FDCWD, {}, path.string(), options);
}

namespace {

// Checks an open folder: a folder, of the effective user, that neither group nor others can write.
std::expected<void, FileError> checkOwnFolder(int fd, const fs::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errorFor("stat", path, errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(errorWithReason("open folder", path, ENOTDIR, "not a folder"));
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(errorWithReason("open folder", path, EACCES, "belongs to another user"));
  }
  if ((info.st_mode & 022) != 0) {
    return std::unexpected(errorWithReason("open folder", path, EACCES,
                                           "group or others can write to it (mode " + octalMode(info.st_mode) + ")"));
  }
  return {};
}

std::expected<Descriptor, FileError> openOwnFolderAt(int parent, const fs::path& shown, const std::string& name,
                                                     bool followLinks) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
  Descriptor fd(::openat(parent, name.c_str(), flags));
  if (fd.get() < 0) {
    const int code = errno;
    struct stat link {};
    if (!followLinks && (code == ELOOP || code == ENOTDIR) && ::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      return std::unexpected(errorWithReason("open folder", shown, ELOOP, "is a symbolic link"));
    }
    if (code == ENOTDIR) return std::unexpected(errorWithReason("open folder", shown, ENOTDIR, "not a folder"));
    return std::unexpected(errorFor("open folder", shown, code));
  }
  if (auto checked = checkOwnFolder(fd.get(), shown); !checked) return std::unexpected(checked.error());
  return fd;
}

// Makes the folder `name` in `parent` with exactly mode 700; an existing entry is left as it is.
std::expected<void, FileError> makePrivateFolderAt(int parent, const fs::path& shown, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(errorFor("create folder", shown, errno));
  }
  // The umask can only narrow the mode given to mkdir; a folder of ours has exactly 700.
  if (::fchmodat(parent, name.c_str(), 0700, 0) != 0) return std::unexpected(errorFor("chmod", shown, errno));
  return {};
}

}  // namespace

std::expected<Descriptor, FileError> openOwnFolder(const fs::path& path, bool followLinks) {
  return openOwnFolderAt(AT_FDCWD, path, path.string(), followLinks);
}

std::expected<Descriptor, FileError> createOwnFolder(const fs::path& path, bool followLinks) {
  std::error_code error;
  if (!fs::is_directory(path, error)) {
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path && !fs::is_directory(parent, error)) {
      if (auto made = createOwnFolder(parent, true); !made) return std::unexpected(made.error());
    }
    if (auto made = makePrivateFolderAt(AT_FDCWD, path, path.string()); !made) return std::unexpected(made.error());
  }
  return openOwnFolder(path, followLinks);
}

std::expected<Descriptor, FileError> createOwnFolderAt(int parent, const fs::path& parentPath, const std::string& name) {
  const fs::path shown = parentPath / name;
  if (auto made = makePrivateFolderAt(parent, shown, name); !made) return std::unexpected(made.error());
  return openOwnFolderAt(parent, shown, name, false);
}

std::expected<void, FileError> replaceFile(const fs::path& path, std::string_view bytes,
                                           std::optional<mode_t> mode) {
  auto temporary = writeTemporary(path, bytes, mode);
  if (!temporary) return std::unexpected(temporary.error());
  if (::rename(temporary->path.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary->path.c_str());
    return std::unexpected(errorFor("rename", path, code));
  }
  syncFolder(parentOf(path));
  temporary->fd.close();
  removeStaleTemporaries(path);
  return {};
}

#ifdef O_TMPFILE
namespace {

// Creates the file unnamed and links it in under its final name, so a creator killed at any
// moment leaves nothing behind. Nothing when the folder's file system or /proc cannot do it.
std::optional<std::expected<void, FileError>> createUnnamedThenLink(const fs::path& path, std::string_view bytes,
                                                                    mode_t mode) {
  const fs::path folder = parentOf(path);
  Descriptor fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::nullopt;
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(errorFor("chmod", path, errno));
  if (auto written = process_io::writeAll(fd.get(), bytes); !written) {
    return std::unexpected(errorFor("write", path, written.error()));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errorFor("flush", path, errno));
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  // linkat fails with EEXIST when the name is taken.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int code = errno;
    std::error_code ignored;
    if (code == ENOENT && !fs::exists(self, ignored)) return std::nullopt;
    return std::unexpected(errorFor("create", path, code));
  }
  syncFolder(folder);
  return std::expected<void, FileError>{};
}

}  // namespace
#endif

std::expected<void, FileError> createFileExclusively(const fs::path& path, std::string_view bytes,
                                                     mode_t mode) {
#ifdef O_TMPFILE
  if (auto created = createUnnamedThenLink(path, bytes, mode)) {
    if (*created) removeStaleTemporaries(path);
    return *created;
  }
#endif
  auto temporary = writeTemporary(path, bytes, mode);
  if (!temporary) return std::unexpected(temporary.error());
  // link fails with EEXIST when the name is taken, which rename would silently replace.
  const int linked = ::link(temporary->path.c_str(), path.c_str());
  const int code = errno;
  ::unlink(temporary->path.c_str());
  temporary->fd.close();
  if (linked != 0) return std::unexpected(errorFor("create", path, code));
  syncFolder(parentOf(path));
  removeStaleTemporaries(path);
  return {};
}

namespace {

// Removes the entries of `folder` whose names `isCandidate` accepts, when they are regular files
// last modified more than `staleTemporaryAge` ago and no live writer holds them locked.
template <typename Predicate>
void removeStaleEntries(const fs::path& folder, Predicate isCandidate) {
  const auto now = std::chrono::system_clock::now();
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!isCandidate(name)) continue;
    const fs::path candidate = folder / name;
    struct stat before {};
    if (::lstat(candidate.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) continue;
    const auto modified = std::chrono::system_clock::from_time_t(before.st_mtim.tv_sec);
    if (now - modified <= staleTemporaryAge) continue;

    Descriptor fd(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    // A live writer holds the lock however long it has been stalled; a dead one held none.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0 || held.st_dev != before.st_dev || held.st_ino != before.st_ino) continue;
    ::unlink(candidate.c_str());
  }
}

}  // namespace

void removeStaleTemporaries(const fs::path& path) {
  const std::string prefix = temporaryPrefix(path);
  removeStaleEntries(parentOf(path), [&](std::string_view name) { return isTemporaryName(name, prefix); });
}

void removeStaleTemporariesIn(const fs::path& folder) { removeStaleEntries(folder, isAnyTemporaryName); }

std::expected<void, FileError> createDirectories(const fs::path& path, mode_t mode) {
  std::error_code error;
  if (fs::is_directory(path, error)) return {};
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = createDirectories(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(errorFor("create folder", path, errno));
  }
  if (!fs::is_directory(path, error)) return std::unexpected(errorFor("create folder", path, ENOTDIR));
  return {};
}

}  // namespace vondrel::files
