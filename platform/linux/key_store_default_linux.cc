// The production key store: the Secret Service when one is reachable, the file key store when
// none is, and the move of a file item into the keyring once it is reachable.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/descriptor.h"
#include "common/files.h"
#include "common/program_info.h"
#include "key_store_linux.h"
#include "session_bus_linux.h"

namespace vondrel::platform {
namespace {

namespace fs = std::filesystem;
namespace status = keychain_status;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecretService = "secret-service";
constexpr std::string_view kFile = "file";
// The bound of one keyring call that shows no prompt; a healthy keyring answers in milliseconds.
constexpr milliseconds kCallLimit = keychainCallLimit;
// The longest a first add waits for another process's add (a probe and a store, each bounded).
constexpr milliseconds kLockLimit{3 * kCallLimit};

// The keyring library beside the running program, opened once; nothing when it is missing or
// when no session bus could answer.
keyring::Backend* keyringBackend() {
  if (!session_bus::mayAnswer()) return nullptr;
  static keyring::Backend* backend = [] () -> keyring::Backend* {
    const fs::path programs = program_info::executableDirectory();
    if (programs.empty()) return nullptr;
    void* library = ::dlopen((programs / keyring::libraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    auto entry = reinterpret_cast<keyring::Entry>(::dlsym(library, keyring::entryName));
    return entry ? entry() : nullptr;
  }();
  return backend;
}

// An exclusive lock on "keyring.lock" beside the file key store's folder, held around a look-up, store and
// read-back in the keyring, which has no exclusive create: racing first adds then settle on one
// item. Taken with a bound, so no process waits on another for ever.
class KeyringLock {
 public:
  static std::optional<KeyringLock> acquire() {
    const auto keys = fileKeyFolder();
    if (!keys) return std::nullopt;
    const fs::path folder = keys->parent_path();
    if (!files::createDirectories(folder, 0700)) return std::nullopt;
    files::Descriptor fd(::open((folder / "keyring.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::nullopt;
    const auto until = Clock::now() + kLockLimit;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return KeyringLock(std::move(fd));
  }

 private:
  explicit KeyringLock(files::Descriptor fd) : fd_(std::move(fd)) {}
  files::Descriptor fd_;  // closing it releases the lock
};

// Whether the file key store holds any item: a listing is cheaper than naming an item's file.
bool anyFileKey() {
  const auto folder = fileKeyFolder();
  std::error_code error;
  for (fs::directory_iterator it(folder.value_or(fs::path()), error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".key") return true;
  }
  return false;
}

// The item while no keyring answers: its file, unless the item is known to live in the keyring.
KeyStore::Lookup offKeyring(const KeychainItem& item) {
  auto inFile = fileKeyStore().copyMatching(item);
  if (inFile.status == status::itemNotFound && rememberedInKeyring(item)) {
    return {status::notAvailable, {}, "the keyring that holds the key cannot be reached"};
  }
  return inFile;
}

std::int32_t addOffKeyring(const KeychainItem& item, std::span<const std::uint8_t> data,
                           KeychainAccessibility accessibility) {
  if (rememberedInKeyring(item)) return status::notAvailable;
  return fileKeyStore().add(item, data, accessibility);
}

// The item in the file key store; while no keyring answers (`keyringReachable` false) an item
// known to live in the keyring is reported as out of reach.
KeyStore::Whereabouts fileWhereabouts(const KeychainItem& item, bool keyringReachable) {
  const auto lookup = keyringReachable ? fileKeyStore().copyMatching(item) : offKeyring(item);
  if (lookup.status == status::itemNotFound) return {status::success, std::string(kFile), false, false};
  if (lookup.status == status::notAvailable) return {lookup.status, std::string(kSecretService), false, false};
  return {lookup.status, std::string(kFile), lookup.status == status::success, false};
}

bool holds(const std::vector<std::uint8_t>& held, std::span<const std::uint8_t> data) {
  return std::equal(held.begin(), held.end(), data.begin(), data.end());
}

class DesktopKeyStore final : public KeyStore {
 public:
  explicit DesktopKeyStore(KeychainInteraction interaction) : interaction_(interaction) {}

  Lookup copyMatching(const KeychainItem& item) override {
    keyring::Backend* ring = keyringBackend();
    if (!ring) return offKeyring(item);
    auto found = ring->lookup(item, interaction_, kCallLimit);
    if (found.status == status::notAvailable) return offKeyring(item);
    if (found.status == status::success) {
      rememberInKeyring(item);
      // A move interrupted after the store leaves the file behind: it goes now.
      if (anyFileKey()) removeFileKey(item, found.data);
      return found;
    }
    if (found.status != status::itemNotFound) return found;
    auto inFile = fileKeyStore().copyMatching(item);
    if (inFile.status != status::success) return inFile;
    return moveIntoKeyring(*ring, item, std::move(inFile));
  }

  std::int32_t add(const KeychainItem& item, std::span<const std::uint8_t> data,
                   KeychainAccessibility accessibility) override {
    keyring::Backend* ring = keyringBackend();
    if (!ring) return addOffKeyring(item, data, accessibility);
    // Without a keyring the file key store's exclusive create settles races by itself.
    if (ring->probe(item, kCallLimit).status == status::notAvailable) return addOffKeyring(item, data, accessibility);
    auto lock = KeyringLock::acquire();
    if (!lock) return status::io;
    const auto probe = ring->probe(item, kCallLimit);
    if (probe.status == status::notAvailable) return addOffKeyring(item, data, accessibility);
    if (probe.status != status::success) return probe.status;
    if (probe.found || fileKeyStore().copyMatching(item).status == status::success) return status::duplicateItem;
    // A locked keyring takes no new item without a prompt; the file holds the key until it opens.
    if (probe.collectionLocked) return fileKeyStore().add(item, data, accessibility);
    // The keyring keeps items only while the user's session can unlock it, which is what "after
    // first unlock, this device only" asks for.
    const auto stored = ring->store(item, data, kCallLimit);
    if (stored == status::success) rememberInKeyring(item);
    return stored;
  }

  std::vector<Lookup> copyAllMatching(const KeychainItem& item) override {
    keyring::Backend* ring = keyringBackend();
    if (!ring) return {copyMatching(item)};
    auto all = ring->lookupAll(item, kCallLimit);
    // A keyring that failed (or ran out of time) is not asked again: one bound per operation.
    if (all.status != status::success && all.status != status::itemNotFound &&
        all.status != status::interactionNotAllowed && all.status != status::notAvailable) {
      return {Lookup{all.status, {}, "the keyring did not answer"}};
    }
    // Nothing readable in the keyring: the one item of the ordinary path (moved in from the file,
    // unlocked with a prompt where that is allowed, or the file while no keyring answers).
    if (all.status != status::success) return {copyMatching(item)};
    rememberInKeyring(item);
    std::vector<Lookup> found;
    for (auto& data : all.data) found.push_back({status::success, std::move(data), {}});
    auto inFile = fileKeyStore().copyMatching(item);
    if (inFile.status == status::success) {
      // A move interrupted after the store leaves the file behind: it goes now.
      if (std::any_of(found.begin(), found.end(), [&](const Lookup& held) { return held.data == inFile.data; })) {
        removeFileKey(item, inFile.data);
      } else {
        found.push_back(std::move(inFile));
      }
    }
    return found;
  }

  void keepOnly(const KeychainItem& item, std::span<const std::uint8_t> data) override {
    keyring::Backend* ring = keyringBackend();
    if (!ring) return;
    auto lock = KeyringLock::acquire();
    if (!lock) return;
    const auto all = ring->lookupAll(item, kCallLimit);
    if (all.status != status::success && all.status != status::itemNotFound) return;
    const bool inKeyring = std::any_of(all.data.begin(), all.data.end(), [&](const auto& held) { return holds(held, data); });
    if (ring->removeOthers(item, data, kCallLimit) != status::success) return;
    // A winner from the file moves into the keyring, which the others have just left.
    if (!inKeyring && ring->store(item, data, kCallLimit) != status::success) return;
    rememberInKeyring(item);
    removeFileKey(item, data);
    removeFileKeyUnless(item, data);
  }

  Whereabouts locate(const KeychainItem& item) override {
    keyring::Backend* ring = keyringBackend();
    if (!ring) return fileWhereabouts(item, false);
    const auto probe = ring->probe(item, kCallLimit);
    if (probe.status == status::notAvailable) return fileWhereabouts(item, false);
    if (probe.status != status::success) return {probe.status, std::string(kSecretService), false, false};
    if (probe.found) return {status::success, std::string(kSecretService), true, probe.locked};
    auto inFile = fileWhereabouts(item, true);
    if (inFile.status != status::success || inFile.found || probe.collectionLocked) return inFile;
    return {status::success, std::string(kSecretService), false, false};
  }

 private:
  // Stores the file's key in the keyring, reads it back, then deletes the file. The file's key
  // stays in use when the keyring cannot take it yet; a key another process put into the keyring
  // meanwhile wins, and a file that differs from it is left alone.
  Lookup moveIntoKeyring(keyring::Backend& ring, const KeychainItem& item, Lookup inFile) {
    auto lock = KeyringLock::acquire();
    if (!lock) return inFile;
    const auto probe = ring.probe(item, kCallLimit);
    if (probe.status != status::success) return inFile;
    if (probe.found) {
      auto winner = ring.lookup(item, interaction_, kCallLimit);
      if (winner.status == status::success) {
        rememberInKeyring(item);
        removeFileKey(item, winner.data);
      }
      return winner;
    }
    if (probe.collectionLocked) return inFile;
    if (ring.store(item, inFile.data, kCallLimit) == status::success) {
      rememberInKeyring(item);
      removeFileKey(item, inFile.data);
    }
    return inFile;
  }

  KeychainInteraction interaction_;
};

}  // namespace

KeyStore& KeyStore::platformDefault(KeychainInteraction interaction) {
  static DesktopKeyStore quiet(KeychainInteraction::never);
  static DesktopKeyStore prompting(KeychainInteraction::prompt);
  return interaction == KeychainInteraction::prompt ? prompting : quiet;
}

}  // namespace vondrel::platform
