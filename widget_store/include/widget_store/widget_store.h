// The widget store: the encrypted snapshot that the application hands to the widgets, its key,
// the folder that the application, the bridge tool and the widgets share, task completion from a
// widget and the queue of commands that widgets leave for the application.
//
// Every operation resolves the folder and the key afresh from the environment of the calling
// process and keeps nothing between calls (except the empty snapshot). Two modes:
//  - test: VONDREL_NOTES_WIDGET_DIR is set and not empty; that path is the folder (created with
//    its parents) and the key is the file "widget-test-key" in it;
//  - production: the folder is the application group's shared container and the key is a
//    keychain item (service "com.vondrel.notes.widget.snapshot", account "snapshot-key").
//
// The snapshot file "widget-snapshot.vdenc" is AES-256-GCM with a fresh random 12-byte nonce per
// write and no additional data, stored as nonce, ciphertext, 16-byte tag: always 28 bytes longer
// than the JSON. Files holding the snapshot or a key have mode 600 from their creation and are
// replaced atomically, so readers see the whole old file or the whole new one.
// Failures are values; nothing is retried except the keychain lookup after a duplicate add.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/descriptor.h"
#include "platform/container_locator.h"
#include "platform/key_store.h"
#include "platform/widget_reloader.h"
#include "widget_store/constants.h"
#include "widget_store/records.h"

namespace vondrel {

// What an operation of the store failed with: one of the store's own cases, or a failure of a
// platform service passed on with its text.
struct VondrelWidgetStoreError {
  enum class Case {
    keychain,                 // a keychain status the store does not handle, in `status`
    groupUnavailable,         // no shared container for the application group
    encryptedPayloadMissing,  // the sealed box has no combined form
    fileSystem,               // a file or folder operation; `code` is the errno value
    cryptography,             // a sealed file too short to split, or one that does not authenticate
    decoding,                 // JSON that is not the record it should be
  };

  // Where a failed read of the snapshot lies: in reaching its key (absent from reach, locked,
  // unreadable, or not the key the file was sealed with) or in the snapshot file itself
  // (unreadable, too short, not a snapshot). Readers that show the state tell the two apart.
  enum class Part { other, key, snapshotFile };

  Case kind;
  std::int32_t status = 0;
  int code = 0;
  std::string detail;
  Part part = Part::other;

  VondrelWidgetStoreError in(Part where) && {
    part = where;
    return std::move(*this);
  }

  // `reason`, when there is one, says why in words ("the item holds 31 bytes, not 32").
  static VondrelWidgetStoreError keychain(std::int32_t status, std::string reason = {}) {
    return {Case::keychain, status, 0, std::move(reason)};
  }
  static VondrelWidgetStoreError groupUnavailable() { return {Case::groupUnavailable, 0, 0, {}}; }
  static VondrelWidgetStoreError encryptedPayloadMissing() { return {Case::encryptedPayloadMissing, 0, 0, {}}; }
  static VondrelWidgetStoreError fileSystem(int code, std::string text) {
    return {Case::fileSystem, 0, code, std::move(text)};
  }
  static VondrelWidgetStoreError cryptography(std::string text) { return {Case::cryptography, 0, 0, std::move(text)}; }
  // The cryptographic error for a sealed file too short to hold a nonce and a tag.
  static VondrelWidgetStoreError sealedTooShort() {
    return cryptography("sealed snapshot is shorter than 28 bytes");
  }
  static VondrelWidgetStoreError decoding(const DecodingError& error) {
    return {Case::decoding, 0, 0, error.describe()};
  }

  // One line naming the failure, for diagnostics. Never holds key bytes.
  std::string describe() const;
};

// The 32-byte snapshot key. Its bytes are wiped from memory when it goes away.
struct SnapshotKey {
  std::array<std::uint8_t, 32> bytes{};

  SnapshotKey() = default;
  SnapshotKey(const SnapshotKey&) = default;
  SnapshotKey& operator=(const SnapshotKey&) = default;
  ~SnapshotKey();
};

struct VondrelWidgetStore {
  template <typename T>
  using Result = std::expected<T, VondrelWidgetStoreError>;

  // The platform services the store reaches; `defaults` gives the platform's own, whose key
  // store unlocks a locked keyring only with `interaction` prompt.
  struct Platform {
    const platform::ContainerLocator& container;
    platform::KeyStore& keyStore;
    platform::WidgetReloader& reloader;

    static const Platform& defaults(platform::KeychainInteraction interaction);
  };

  // Where the key of the current mode is: "secret-service" or "file" (the test key file in test
  // mode), whether it exists, and whether the keyring holding it is locked.
  struct KeyStatus {
    std::string backend;
    bool key = false;
    bool locked = false;
  };

  static constexpr std::size_t nonceLength = 12;
  static constexpr std::size_t tagLength = 16;
  static constexpr std::size_t sealOverhead = nonceLength + tagLength;
  // The largest snapshot JSON the store takes, and so the largest sealed file it reads
  // (`maxSnapshotBytes` + `sealOverhead`); anything larger fails before it is read.
  static constexpr std::size_t maxSnapshotBytes = 16 * 1024 * 1024;
  // The largest command file read; a larger one counts as a file that does not decode.
  static constexpr std::size_t maxCommandBytes = 64 * 1024;
  // Rounds of keychain lookup and add before a key store that keeps reporting a duplicate item
  // is given up on.
  static constexpr int keychainRounds = 3;

  // The store folder of the current mode; in test mode it is created with its parents (mode 700).
  // A folder that belongs to another user, or that group or others can write to, is refused.
  static Result<std::filesystem::path> directory(const Platform& platform);
  // The test folder named by VONDREL_NOTES_WIDGET_DIR, or nothing in production mode.
  static std::optional<std::filesystem::path> testDirectory();
  // The key from the test key file, created with a new random key only when no file exists. A
  // file that cannot be read, is not a regular file of this user with mode 600 or narrower, or
  // does not hold exactly 32 bytes is a failure and stays as it is. Two processes racing to
  // create the file settle on one key.
  static Result<SnapshotKey> testKey(const Platform& platform);
  // The key from the keychain item, created when absent. An item whose data is not 32 bytes is
  // reported as keychain status 0, with the reason, and left untouched.
  static Result<SnapshotKey> keychainKey(const Platform& platform);
  // The key of the current mode.
  static Result<SnapshotKey> key(const Platform& platform);
  // Where the key of the current mode is, found without creating a key, unlocking a keyring or
  // reading the key.
  static Result<KeyStatus> keyStatus(const Platform& platform);

  // The stored snapshot; `empty()` when there is no snapshot file (no key is made then). A file
  // that exists but cannot be read (no permission, not a regular file, a symbolic link, larger
  // than `maxSnapshotBytes` + `sealOverhead`) is a file-system failure.
  static Result<VondrelWidgetSnapshot> readSnapshot(const Platform& platform);
  // Checks that `data` is a snapshot of at most `maxSnapshotBytes` whose to-do ids hold no NUL
  // character, stores exactly those bytes sealed, and asks the widgets of every kind to reload.
  // Invalid data changes nothing and reloads nothing.
  static Result<void> writeSnapshot(const Platform& platform, std::string_view data);

  // Identifiers longer than this many user-perceived characters (extended grapheme clusters)
  // are never completed.
  static constexpr std::size_t maxTaskIDLength = 100;

  // Marks the first to-do whose id equals `taskID` (under Unicode canonical equivalence) as
  // completed, writes the snapshot (reloading the widgets), then queues a "complete" command in
  // "widget-commands" under a random upper-case UUID name plus ".json". An empty identifier, one
  // longer than `maxTaskIDLength`, or one that names no to-do changes nothing and succeeds. A
  // failure after the snapshot was written leaves it written and queues no command.
  static Result<void> complete(const Platform& platform, std::string_view taskID);
  // Removes every completed to-do whose id equals `taskID` (canonical equivalence) and writes the
  // snapshot; when none is removed nothing is written and no widget is reloaded.
  static Result<void> hideCompletedTask(const Platform& platform, std::string_view taskID);

  // What one look at the queue found: the commands of the readable command files, ordered by file
  // name, and every ".json" entry looked at, which `deleteCollected` removes through the same
  // open queue folder, whatever has been put at the folder's path meanwhile.
  struct CollectedCommands {
    std::vector<VondrelWidgetCommand> commands;
    std::filesystem::path folder;
    files::Descriptor folderDescriptor;
    std::vector<std::string> entries;
  };
  // Reads every entry of the queue folder (created with mode 700 when missing) whose name ends in
  // exactly ".json", in byte order of the names, and deletes nothing. Entries that are not
  // regular files (folders, symbolic links, anything else), are larger than `maxCommandBytes` or
  // do not decode as a command are not returned. Fails only while resolving, creating, opening
  // or listing the folder; a queue folder that is a symbolic link, belongs to another user or
  // can be written by group or others is refused.
  static Result<CollectedCommands> readCommands(const Platform& platform);
  // Removes the entries of `collected`; a folder goes with everything in it, and no symbolic link
  // is ever followed, so nothing outside the queue folder is touched. Failures are ignored: an
  // entry left behind is collected again next time.
  static void deleteCollected(const CollectedCommands& collected);
  // `readCommands` then `deleteCollected`: for callers that do not need to hand the commands over
  // before they are gone.
  static Result<std::vector<VondrelWidgetCommand>> readAndDeleteCommands(const Platform& platform);

  // AES-256-GCM in the file layout above.
  static Result<std::string> sealSnapshot(const SnapshotKey& key, std::string_view plaintext);
  static Result<std::string> openSnapshot(const SnapshotKey& key, std::string_view sealed);
};

}  // namespace vondrel
