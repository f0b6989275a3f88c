#include <nettle/sha2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/files.h"
#include "key_store_linux.h"
#include "xdg_linux.h"

namespace vondrel::platform {
namespace {

namespace fs = std::filesystem;

// The item's file name: a SHA-256 digest of its attributes, so that no value can name a path and
// no two attribute sets share a file.
std::string itemFileName(const KeychainItem& item) {
  std::string identity;
  for (const auto part : {item.accessGroup, item.service, item.account}) {
    identity += std::to_string(part.size());
    identity += ':';
    identity += part;
  }
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, identity.size(), reinterpret_cast<const std::uint8_t*>(identity.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xf];
  }
  return name + ".key";
}

// Keeps each item as a mode-600 file in a mode-700 folder of the user's data folder.
class FileKeyStore final : public KeyStore {
 public:
  static constexpr files::ReadOptions kItemReading{.maxBytes = 64 * 1024, .followLinks = false, .ownerOnly = true};

  static Lookup failed(const files::FileError& error) {
    if (error.code == ENOENT) return {keychain_status::itemNotFound, {}, {}};
    return {keychain_status::io, {}, error.message};
  }

  Lookup copyMatching(const KeychainItem& item) override {
    const auto folder = keychainFolder();
    if (!folder) return {keychain_status::notAvailable, {}, {}};
    // An item is only taken from a folder that nobody else can write to and from a regular file
    // of this user that nobody else can read, so no other user can plant or learn a key.
    auto opened = files::openOwnFolder(*folder, /*followLinks=*/false);
    if (!opened) return failed(opened.error());
    auto content = files::readFileAt(opened->get(), *folder, itemFileName(item), kItemReading);
    if (!content) return failed(content.error());
    return {keychain_status::success, std::vector<std::uint8_t>(content->begin(), content->end()), {}};
  }

  std::int32_t add(const KeychainItem& item, std::span<const std::uint8_t> data,
                   KeychainAccessibility) override {
    // Files never leave this device and are readable whenever the user is logged in, which is
    // what "after first unlock, this device only" asks for.
    const auto folder = keychainFolder();
    if (!folder) return keychain_status::notAvailable;
    if (!files::createOwnFolder(*folder, /*followLinks=*/false)) return keychain_status::io;
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    auto created = files::createFileExclusively(*folder / itemFileName(item), bytes, 0600);
    if (created) return keychain_status::success;
    return created.error().code == EEXIST ? keychain_status::duplicateItem : keychain_status::io;
  }

 private:
  static std::optional<fs::path> keychainFolder() { return fileKeyFolder(); }
};

}  // namespace

std::optional<fs::path> fileKeyFolder() {
  const auto base = xdg::dataHome();
  if (!base) return std::nullopt;
  return *base / "vondrel-notes" / "keychain";
}

KeyStore& fileKeyStore() {
  static FileKeyStore store;
  return store;
}

namespace {

void removeFileKeyWhen(const KeychainItem& item, std::span<const std::uint8_t> data, bool holding) {
  const auto folder = fileKeyFolder();
  if (!folder) return;
  const fs::path file = *folder / itemFileName(item);
  auto content = files::readFile(file, {.maxBytes = 4096, .followLinks = false});
  if (!content) return;
  const bool holds = content->size() == data.size() &&
                     std::equal(data.begin(), data.end(), reinterpret_cast<const std::uint8_t*>(content->data()));
  if (holds != holding) return;
  std::error_code ignored;
  fs::remove(file, ignored);
}

fs::path keyringNote(const fs::path& folder, const KeychainItem& item) {
  std::string name = itemFileName(item);
  name.replace(name.size() - 4, 4, ".in-keyring");
  return folder / name;
}

}  // namespace

void removeFileKey(const KeychainItem& item, std::span<const std::uint8_t> data) { removeFileKeyWhen(item, data, true); }

void removeFileKeyUnless(const KeychainItem& item, std::span<const std::uint8_t> data) {
  removeFileKeyWhen(item, data, false);
}

void rememberInKeyring(const KeychainItem& item) {
  const auto folder = fileKeyFolder();
  if (!folder || rememberedInKeyring(item)) return;
  if (!files::createOwnFolder(*folder, /*followLinks=*/false)) return;
  // Empty: only its being there counts.
  (void)files::createFileExclusively(keyringNote(*folder, item), "", 0600);
}

bool rememberedInKeyring(const KeychainItem& item) {
  const auto folder = fileKeyFolder();
  if (!folder) return false;
  struct stat info {};
  return ::lstat(keyringNote(*folder, item).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace vondrel::platform
