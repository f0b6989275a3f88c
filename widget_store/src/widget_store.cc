#include "widget_store/widget_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "common/random.h"
#include "store_folder.h"
#include "widget_store/reload.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
namespace status = platform::keychain_status;
using Error = VondrelWidgetStoreError;

constexpr mode_t kSecretFileMode = 0600;

std::unexpected<Error> fileFailure(const files::FileError& error) {
  return std::unexpected(Error::fileSystem(error.code, error.message));
}

std::optional<SnapshotKey> keyFromBytes(std::string_view bytes) {
  SnapshotKey key;
  if (bytes.size() != key.bytes.size()) return std::nullopt;
  std::memcpy(key.bytes.data(), bytes.data(), key.bytes.size());
  return key;
}

VondrelWidgetStore::Result<SnapshotKey> randomKey() {
  SnapshotKey key;
  if (!random::secureBytes(key.bytes)) return std::unexpected(Error::cryptography("random source failed"));
  return key;
}

std::string_view textOf(const SnapshotKey& key) {
  return {reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()};
}

platform::KeychainItem snapshotKeyItem() {
  return {VondrelWidgetConstants::keychainService, VondrelWidgetConstants::keychainAccount,
          VondrelWidgetConstants::keychainGroup, VondrelWidgetConstants::keychainLabel};
}

}  // namespace

std::string VondrelWidgetStoreError::describe() const {
  switch (kind) {
    case Case::keychain: {
      std::string line = "keychain status " + std::to_string(status);
      if (!detail.empty()) return line + ": " + detail;
      if (status == status::interactionNotAllowed) line += " (the keyring is locked)";
      if (status == status::notAvailable) line += " (no keychain is available)";
      return line;
    }
    case Case::groupUnavailable:
      return "no shared container for the application group " + std::string(VondrelWidgetConstants::appGroup);
    case Case::encryptedPayloadMissing: return "the sealed snapshot has no combined form";
    case Case::fileSystem: return detail;
    case Case::cryptography: return "cryptography: " + detail;
    case Case::decoding: return "invalid JSON document: " + detail;
  }
  return detail;
}

const VondrelWidgetStore::Platform& VondrelWidgetStore::Platform::defaults(platform::KeychainInteraction interaction) {
  using platform::KeychainInteraction;
  static const Platform quiet{platform::ContainerLocator::platformDefault(),
                              platform::KeyStore::platformDefault(KeychainInteraction::never),
                              platform::WidgetReloader::platformDefault()};
  static const Platform prompting{platform::ContainerLocator::platformDefault(),
                                  platform::KeyStore::platformDefault(KeychainInteraction::prompt),
                                  platform::WidgetReloader::platformDefault()};
  return interaction == KeychainInteraction::prompt ? prompting : quiet;
}

std::optional<fs::path> VondrelWidgetStore::testDirectory() {
  const char* value = std::getenv(VondrelWidgetConstants::testDirectoryVariable.data());
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

namespace store_folder {

VondrelWidgetStore::Result<OpenFolder> openStore(const VondrelWidgetStore::Platform& platform) {
  // The folder is named by the environment or the platform, so a link to it is followed; what
  // it leads to must still be a folder of this user that nobody else can write to.
  if (auto test = VondrelWidgetStore::testDirectory()) {
    auto opened = files::createOwnFolder(*test, /*followLinks=*/true);
    if (!opened) return fileFailure(opened.error());
    return OpenFolder{*test, std::move(*opened)};
  }
  auto container = platform.container.containerFor(VondrelWidgetConstants::appGroup);
  if (!container) return std::unexpected(Error::groupUnavailable());
  auto opened = files::openOwnFolder(*container, /*followLinks=*/true);
  if (!opened) return fileFailure(opened.error());
  return OpenFolder{*container, std::move(*opened)};
}

VondrelWidgetStore::Result<OpenFolder> openQueue(const VondrelWidgetStore::Platform& platform) {
  auto store = openStore(platform);
  if (!store) return std::unexpected(store.error());
  const std::string name(VondrelWidgetConstants::commandsDirectory);
  auto queue = files::createOwnFolderAt(store->descriptor.get(), store->path, name);
  if (!queue) return fileFailure(queue.error());
  return OpenFolder{store->path / name, std::move(*queue)};
}

}  // namespace store_folder

VondrelWidgetStore::Result<fs::path> VondrelWidgetStore::directory(const Platform& platform) {
  auto store = store_folder::openStore(platform);
  if (!store) return std::unexpected(store.error());
  return std::move(store->path);
}

namespace {

// A key file is read only when it is a regular file of this user that nobody else can read.
constexpr files::ReadOptions kKeyFileReading{.maxBytes = 32, .followLinks = false, .ownerOnly = true};

VondrelWidgetStore::Result<SnapshotKey> keyFromFile(const fs::path& file, const std::string& bytes) {
  if (auto key = keyFromBytes(bytes)) return *key;
  return std::unexpected(Error::fileSystem(
      EINVAL, "key file " + file.string() + " holds " + std::to_string(bytes.size()) + " bytes, not 32"));
}

}  // namespace

VondrelWidgetStore::Result<SnapshotKey> VondrelWidgetStore::testKey(const Platform& platform) {
  auto folder = directory(platform);
  if (!folder) return std::unexpected(folder.error());
  const fs::path file = *folder / VondrelWidgetConstants::testKeyName;

  // Only a missing key is made: a key that exists but does not serve is reported and kept, since
  // replacing it would lose every snapshot sealed under it.
  auto stored = files::readFile(file, kKeyFileReading);
  if (stored) return keyFromFile(file, *stored);
  if (stored.error().code != ENOENT) return fileFailure(stored.error());

  auto fresh = randomKey();
  if (!fresh) return fresh;
  // Created exclusively: a process that loses the race to a first use takes the winner's key,
  // so no snapshot is ever sealed under a key that is then overwritten.
  auto created = files::createFileExclusively(file, textOf(*fresh), kSecretFileMode);
  if (created) return fresh;
  if (created.error().code != EEXIST) return fileFailure(created.error());
  auto winner = files::readFile(file, kKeyFileReading);
  if (!winner) return fileFailure(winner.error());
  return keyFromFile(file, *winner);
}

VondrelWidgetStore::Result<SnapshotKey> VondrelWidgetStore::keychainKey(const Platform& platform) {
  const auto item = snapshotKeyItem();
  for (int round = 0; round < keychainRounds; ++round) {
    const auto lookup = platform.keyStore.copyMatching(item);
    if (lookup.status == status::success) {
      const std::string_view data(reinterpret_cast<const char*>(lookup.data.data()), lookup.data.size());
      if (auto key = keyFromBytes(data)) return *key;
      return std::unexpected(Error::keychain(
          status::success, "the item holds " + std::to_string(data.size()) + " bytes, not 32"));
    }
    if (lookup.status != status::itemNotFound) return std::unexpected(Error::keychain(lookup.status, lookup.reason));

    auto fresh = randomKey();
    if (!fresh) return fresh;
    const auto added = platform.keyStore.add(item, fresh->bytes,
                                             platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    if (added == status::success) return fresh;
    // Another process created the item meanwhile: look again and use its key.
    if (added != status::duplicateItem) return std::unexpected(Error::keychain(added));
  }
  return std::unexpected(Error::keychain(status::duplicateItem));
}

VondrelWidgetStore::Result<SnapshotKey> VondrelWidgetStore::key(const Platform& platform) {
  return testDirectory() ? testKey(platform) : keychainKey(platform);
}

namespace {

// The key for a snapshot sealed as `sealed` (nothing: no readable snapshot), and whether the key
// store held others beside it, which go once nothing sealed under them is left.
struct ChosenKey {
  SnapshotKey key;
  bool othersHeld = false;
};

// Where the key store holds several keys (a keyring that was out of reach for a while, a
// provider listing two items), the one that opens the snapshot wins; without a snapshot that
// opens, the first in the store's order.
VondrelWidgetStore::Result<ChosenKey> keyFor(const VondrelWidgetStore::Platform& platform,
                                             std::optional<std::string_view> sealed) {
  if (VondrelWidgetStore::testDirectory()) {
    auto key = VondrelWidgetStore::testKey(platform);
    if (!key) return std::unexpected(key.error());
    return ChosenKey{*key, false};
  }
  auto held = platform.keyStore.copyAllMatching(snapshotKeyItem());
  std::vector<SnapshotKey> keys;
  for (const auto& lookup : held) {
    if (lookup.status != status::success) continue;
    auto key = keyFromBytes({reinterpret_cast<const char*>(lookup.data.data()), lookup.data.size()});
    if (key) keys.push_back(*key);
  }
  if (held.size() == 1 && keys.size() == 1) return ChosenKey{keys.front(), false};
  if (held.size() == 1 && held.front().status != status::success && held.front().status != status::itemNotFound) {
    return std::unexpected(Error::keychain(held.front().status, held.front().reason));
  }
  // One key or none: the ordinary path, which makes a missing key and reports every failure.
  if (keys.size() < 2) {
    auto key = VondrelWidgetStore::keychainKey(platform);
    if (!key) return std::unexpected(key.error());
    return ChosenKey{*key, false};
  }
  if (sealed) {
    for (const auto& key : keys) {
      if (VondrelWidgetStore::openSnapshot(key, *sealed)) return ChosenKey{key, true};
    }
  }
  return ChosenKey{keys.front(), true};
}

void keepOnlyKey(const VondrelWidgetStore::Platform& platform, const SnapshotKey& key) {
  platform.keyStore.keepOnly(snapshotKeyItem(), key.bytes);
}

}  // namespace

VondrelWidgetStore::Result<VondrelWidgetStore::KeyStatus> VondrelWidgetStore::keyStatus(const Platform& platform) {
  if (testDirectory()) {
    auto folder = directory(platform);
    if (!folder) return std::unexpected(folder.error());
    // Read exactly as `testKey` reads it, so that a key it refuses is never reported as there.
    auto stored = files::readFile(*folder / VondrelWidgetConstants::testKeyName, kKeyFileReading);
    if (!stored && stored.error().code != ENOENT) return fileFailure(stored.error());
    return KeyStatus{"file", stored && keyFromBytes(*stored).has_value(), false};
  }
  auto where = platform.keyStore.locate(snapshotKeyItem());
  if (where.status != status::success) return std::unexpected(Error::keychain(where.status));
  return KeyStatus{std::move(where.backend), where.found, where.locked};
}

VondrelWidgetStore::Result<VondrelWidgetSnapshot> VondrelWidgetStore::readSnapshot(const Platform& platform) {
  using Part = Error::Part;
  auto folder = directory(platform);
  if (!folder) return std::unexpected(folder.error());
  // Only a missing file means no snapshot: one that is there but cannot be read is reported, so
  // a damaged store is not mistaken for an empty one.
  auto sealed = files::readFile(*folder / VondrelWidgetConstants::snapshotName,
                                {.maxBytes = maxSnapshotBytes + sealOverhead, .followLinks = false});
  if (!sealed) {
    if (sealed.error().code == ENOENT) return empty();
    return std::unexpected(Error::fileSystem(sealed.error().code, sealed.error().message).in(Part::snapshotFile));
  }
  // A file too short to hold nonce and tag fails before any key is fetched or made.
  if (sealed->size() < sealOverhead) return std::unexpected(Error::sealedTooShort().in(Part::snapshotFile));

  auto chosen = keyFor(platform, *sealed);
  if (!chosen) return std::unexpected(std::move(chosen.error()).in(Part::key));
  // A file that does not authenticate was sealed under another key or altered; the first is what
  // happens when a key goes out of reach and another takes its place, so it counts as the key's.
  auto plaintext = openSnapshot(chosen->key, *sealed);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()).in(Part::key));
  // The snapshot is sealed under the winner: the other keys open nothing any more.
  if (chosen->othersHeld) keepOnlyKey(platform, chosen->key);
  auto snapshot = decodeSnapshot(*plaintext);
  if (!snapshot) return std::unexpected(Error::decoding(snapshot.error()).in(Part::snapshotFile));
  return std::move(*snapshot);
}

VondrelWidgetStore::Result<void> VondrelWidgetStore::writeSnapshot(const Platform& platform, std::string_view data) {
  // A larger snapshot would be sealed into a file that no reader takes.
  if (data.size() > maxSnapshotBytes) {
    return std::unexpected(Error::decoding(
        DecodingError{"", "larger than " + std::to_string(maxSnapshotBytes) + " bytes"}));
  }
  // Validated, not rewritten: the stored plaintext is `data` byte for byte.
  auto checked = decodeSnapshot(data);
  if (!checked) return std::unexpected(Error::decoding(checked.error()));
  auto chosen = keyFor(platform, std::nullopt);
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->othersHeld) {
    // Several keys: the one the stored snapshot is sealed under stays in use, so that a write
    // that fails later leaves a snapshot that still opens.
    if (auto folder = directory(platform)) {
      auto previous = files::readFile(*folder / VondrelWidgetConstants::snapshotName,
                                      {.maxBytes = maxSnapshotBytes + sealOverhead, .followLinks = false});
      if (previous) {
        auto again = keyFor(platform, *previous);
        if (!again) return std::unexpected(again.error());
        chosen = std::move(again);
      }
    }
  }
  auto sealed = sealSnapshot(chosen->key, data);
  if (!sealed) return std::unexpected(sealed.error());
  auto folder = directory(platform);
  if (!folder) return std::unexpected(folder.error());
  auto written = files::replaceFile(*folder / VondrelWidgetConstants::snapshotName, *sealed, kSecretFileMode);
  if (!written) return fileFailure(written.error());
  // Re-sealed under the winner: the other keys open nothing any more.
  if (chosen->othersHeld) keepOnlyKey(platform, chosen->key);
  reloadAllWidgetKinds(platform.reloader);
  return {};
}

}  // namespace vondrel
