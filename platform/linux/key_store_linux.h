// The Linux key stores behind `KeyStore::platformDefault`: the file key store and the Secret
// Service backend that the keyring library provides.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>

#include "platform/key_store.h"

namespace vondrel::platform {

// One file per item in "$XDG_DATA_HOME/vondrel-notes/keychain/" (folder mode 700, file mode 600),
// named by a digest of the attributes so that no attribute value can form a path; io for a file
// that cannot be read or written, notAvailable when no data folder can be resolved. Adds are
// exclusive, so a racing second add reports duplicateItem.
KeyStore& fileKeyStore();

// The folder of the file key store, or nothing when no data folder can be resolved.
std::optional<std::filesystem::path> fileKeyFolder();

// Deletes the file item when it holds exactly `data` (after that data moved into the keyring).
void removeFileKey(const KeychainItem& item, std::span<const std::uint8_t> data);
// Deletes the file item unless it holds exactly `data` (another key won over it).
void removeFileKeyUnless(const KeychainItem& item, std::span<const std::uint8_t> data);

// The note beside the file key store that the item lives in the keyring: written once the item
// is stored there or found there, so that a keyring out of reach later is never taken for no
// keyring at all (which would make a second key in a file).
void rememberInKeyring(const KeychainItem& item);
bool rememberedInKeyring(const KeychainItem& item);

namespace keyring {

// What a look at the keyring found, without unlocking or reading a secret.
struct Probe {
  std::int32_t status = keychain_status::success;  // notAvailable when no Secret Service answers
  bool found = false;
  bool locked = false;             // the item found is locked
  bool collectionLocked = false;   // the default collection is locked or missing: adds cannot go there
};

// The Secret Service, as the keyring library gives it to the key store. Every call returns
// within `limit` (a lookup that prompts: within `keychainPromptLimit` more); none creates a
// collection or shows a prompt unless it says so.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Probe probe(const KeychainItem& item, std::chrono::milliseconds limit) = 0;
  // The item's data; a locked item is unlocked only with `interaction` prompt, else
  // interactionNotAllowed.
  virtual KeyStore::Lookup lookup(const KeychainItem& item, KeychainInteraction interaction,
                                  std::chrono::milliseconds limit) = 0;
  // Stores the item in the default collection (which replaces any item of the same attributes)
  // and reads it back: success only when the keyring gives back exactly `data`.
  virtual std::int32_t store(const KeychainItem& item, std::span<const std::uint8_t> data,
                             std::chrono::milliseconds limit) = 0;
  // The data of every unlocked item with these attributes, each once, oldest item first (ties by
  // object path): success, itemNotFound when there is none, another status on failure.
  struct AllItems {
    std::int32_t status = keychain_status::success;
    std::vector<std::vector<std::uint8_t>> data;
  };
  virtual AllItems lookupAll(const KeychainItem& item, std::chrono::milliseconds limit) = 0;
  // Deletes every unlocked item with these attributes whose data is not `data`.
  virtual std::int32_t removeOthers(const KeychainItem& item, std::span<const std::uint8_t> data,
                                    std::chrono::milliseconds limit) = 0;
};

// The name of the keyring library, loaded from the folder of the running program.
inline constexpr const char* libraryName = "libvondrel-keyring.so";
// The function the library exports: gives its backend, alive until the process ends.
inline constexpr const char* entryName = "vondrel_keyring_backend";
using Entry = Backend* (*)();

}  // namespace keyring
}  // namespace vondrel::platform
