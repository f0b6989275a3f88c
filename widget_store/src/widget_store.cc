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

VondrelWidgetStore::Result<VondrelWidgetStore::KeyStatus> VondrelWidgetStore::keyStatus(const Platform& platform) {
  if (testDirectory()) {
    auto folder = directory(platform);
    if (!folder) return std::unexpected(folder.error());
    auto stored = files::readFile(*folder / VondrelWidgetConstants::testKeyName);
    if (!stored && stored.error().code != ENOENT) return fileFailure(stored.error());
    return KeyStatus{"file", stored && keyFromBytes(*stored).has_value(), false};
  }
  auto where = platform.keyStore.locate(snapshotKeyItem());
  if (where.status != status::success) return std::unexpected(Error::keychain(where.status));
  return KeyStatus{std::move(where.backend), where.found, where.locked};
}

VondrelWidgetStore::Result<VondrelWidgetSnapshot> VondrelWidgetStore::readSnapshot(const Platform& platform) {
  auto folder = directory(platform);
  if (!folder) return std::unexpected(folder.error());
  // Only a missing file means no snapshot: one that is there but cannot be read is reported, so
  // a damaged store is not mistaken for an empty one.
  auto sealed = files::readFile(*folder / VondrelWidgetConstants::snapshotName,
                                {.maxBytes = maxSnapshotBytes + sealOverhead, .followLinks = false});
  if (!sealed) {
    if (sealed.error().code == ENOENT) return empty();
    return fileFailure(sealed.error());
  }
  // A file too short to hold nonce and tag fails before any key is fetched or made.
  if (sealed->size() < sealOverhead) return std::unexpected(Error::sealedTooShort());

  auto snapshotKey = key(platform);
  if (!snapshotKey) return std::unexpected(snapshotKey.error());
  auto plaintext = openSnapshot(*snapshotKey, *sealed);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto snapshot = decodeSnapshot(*plaintext);
  if (!snapshot) return std::unexpected(Error::decoding(snapshot.error()));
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
  auto snapshotKey = key(platform);
  if (!snapshotKey) return std::unexpected(snapshotKey.error());
  auto sealed = sealSnapshot(*snapshotKey, data);
  if (!sealed) return std::unexpected(sealed.error());
  auto folder = directory(platform);
  if (!folder) return std::unexpected(folder.error());
  auto written = files::replaceFile(*folder / VondrelWidgetConstants::snapshotName, *sealed, kSecretFileMode);
  if (!written) return fileFailure(written.error());
  reloadAllWidgetKinds(platform.reloader);
  return {};
}

}  // namespace vondrel
