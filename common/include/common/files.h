// Whole-file reading and atomic whole-file replacement.
//
// Writers never expose a partly written file under its final name: the bytes go to a temporary
// file in the same folder, named "." + final name + "." + random hex + ".tmp" (so it never carries
// the final name's extension), created with its final permissions, flushed to disk, then renamed
// or linked into place, and the folder is flushed so the new name survives a crash. On any
// failure the temporary file is removed and the previous file is left as it was. A writer holds
// an exclusive lock (flock) on its temporary until it is in place; temporaries left behind by
// writers that died are removed by later writers of the same name once they are stale.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/descriptor.h"

namespace vondrel::files {

// A failed file operation: `code` is the errno value, `message` names the operation, the file
// and the system's reason ("write store/widget-snapshot.vdenc: No space left on device").
struct FileError {
  int code = 0;
  std::string message;
};

// How a file may be read.
struct ReadOptions {
  // Files larger than this fail with EFBIG, before anything of their content is read.
  std::size_t maxBytes = static_cast<std::size_t>(-1);
  // When false, a symbolic link in the last component fails with ELOOP instead of being followed.
  bool followLinks = true;
  // When true, a file that belongs to another user, or that grants group or others any
  // permission, fails with EACCES before anything of it is read (for files holding secrets).
  bool ownerOnly = false;
};

// The whole content of a regular file. The file is opened without blocking, so a FIFO or a
// device never stalls the reader: a folder fails with EISDIR, any other non-regular entry with
// EINVAL, a file over `options.maxBytes` with EFBIG. Messages name the file and the reason.
std::expected<std::string, FileError> readFile(const std::filesystem::path& path,
                                               ReadOptions options = {});

// The same for the entry `name` of the open folder `folder`, whose path `folderPath` is used
// only in messages.
std::expected<std::string, FileError> readFileAt(int folder, const std::filesystem::path& folderPath,
                                                 const std::string& name, ReadOptions options = {});

// Opens the folder `path` for the *at functions and checks that it belongs to the effective
// user and that neither group nor others can write to it (mode 755 is fine). With `followLinks`
// false a symbolic link as the last component fails with ELOOP; something else than a folder
// fails with ENOTDIR, a folder of another user or one writable by others with EACCES.
std::expected<Descriptor, FileError> openOwnFolder(const std::filesystem::path& path, bool followLinks);

// Creates `path` and any missing parents, each folder made here with exactly mode 700 whatever
// the umask, then opens and checks it as `openOwnFolder` does.
std::expected<Descriptor, FileError> createOwnFolder(const std::filesystem::path& path, bool followLinks);

// The same for the entry `name` of the open folder `parent` (shown as `parentPath`/`name`); a
// symbolic link there is never followed.
std::expected<Descriptor, FileError> createOwnFolderAt(int parent, const std::filesystem::path& parentPath,
                                                       const std::string& name);

// Replaces `path` with `bytes` atomically. With `mode`, the file is created with exactly that
// mode before any byte is written; without it, with the process default (0666 less the umask).
std::expected<void, FileError> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                                           std::optional<mode_t> mode = std::nullopt);

// Creates `path` with `bytes` only if nothing has that name yet, atomically: a racing second
// creator fails with code EEXIST and the first one's file stays. Where the file system allows,
// the file is written unnamed (O_TMPFILE) and linked in, so no temporary can be left behind.
std::expected<void, FileError> createFileExclusively(const std::filesystem::path& path,
                                                     std::string_view bytes, mode_t mode);

// How long a temporary must have gone unmodified before a later writer may remove it.
inline constexpr std::chrono::seconds staleTemporaryAge{60};

// Removes the temporaries of `path` (".NAME.<16 hex digits>.tmp" beside it) that were last
// modified more than `staleTemporaryAge` ago and that no live writer holds locked. Nothing else
// is touched; failures are ignored. `replaceFile` and `createFileExclusively` call it after a
// successful write.
void removeStaleTemporaries(const std::filesystem::path& path);

// The same for every temporary in `folder`, whatever final name it was for: for folders of
// files that each get a unique name once, where no later writer of the same name comes.
void removeStaleTemporariesIn(const std::filesystem::path& folder);

// Creates `path` and any missing parents; an existing folder is success. Folders made here get
// `mode` (less the umask); an existing folder keeps its mode.
std::expected<void, FileError> createDirectories(const std::filesystem::path& path,
                                                 mode_t mode = 0777);

// Flushes `folder` itself, so that a rename, link or removal inside it survives a crash; a folder
// that cannot be opened is left alone.
void syncFolder(const std::filesystem::path& folder);

}  // namespace vondrel::files
