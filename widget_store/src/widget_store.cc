#include "widget_store/widget_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "common/random.h"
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

VondrelWidgetStore::Result<fs::path> VondrelWidgetStore::directory(const Platform& platform) {
  if (auto test = testDirectory()) {
    if (auto made = files::createDirectories(*test); !made) return fileFailure(made.error());
    return *test;
  }
  auto container = platform.container.containerFor(VondrelWidgetConstants::appGroup);
  if (!container) return std::unexpected(Error::groupUnavailable());
  return *container;
}

VondrelWidgetStore::Result<SnapshotKey> VondrelWidgetStore::testKey(const Platform& platform) {
  auto folder = directory(platform);
  if (!folder) return std::unexpected(folder.error());
  const fs::path file = *folder / VondrelWidgetConstants::testKeyName;

  auto stored = files::readFile(file);
  if (stored) {
    if (auto key = keyFromBytes(*stored)) return *key;
  }
  auto fresh = randomKey();
  if (!fresh) return fresh;

  if (!stored && stored.error().code == ENOENT) {
    // Created exclusively: a process that loses the race to a first use takes the winner's key,
    // so no snapshot is ever sealed under a key that is then overwritten.
    auto created = files::createFileExclusively(file, textOf(*fresh), kSecretFileMode);
    if (created) return fresh;
    if (created.error().code != EEXIST) return fileFailure(created.error());
    auto winner = files::readFile(file);
    if (winner) {
      if (auto key = keyFromBytes(*winner)) return *key;
    }
  }
  if (auto replaced = files::replaceFile(file, textOf(*fresh), kSecretFileMode); !replaced) {
    return fileFailure(replaced.error());
  }
  return fresh;
}

VondrelWidgetStore::Result<SnapshotKey> VondrelWidgetStore::keychainKey(const Platform& platform) {
  const auto item = snapshotKeyItem();
  for (int round = 0; round < keychainRounds; ++round) {
    const auto lookup = platform.keyStore.copyMatching(item);
    if (lookup.status == status::success) {
      const std::string_view data(reinterpret_cast<const char*>(lookup.data.data()), lookup.data.size());
      if (auto key = keyFromBytes(data)) return *key;
      return std::unexpected(Error::keychain(status::success));
    }
    if (lookup.status != status::itemNotFound) return std::unexpected(Error::keychain(lookup.status));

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
  auto sealed = files::readFile(*folder / VondrelWidgetConstants::snapshotName);
  if (!sealed) return empty();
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
  // Validated, not rewritten: the stored plaintext is `data` byte for byte.
  if (auto checked = decodeSnapshot(data); !checked) return std::unexpected(Error::decoding(checked.error()));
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
