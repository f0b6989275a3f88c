// Secret items of the user's keychain, addressed by service, account and access group.
//
// Answers carry the keychain's status numbers, which callers test by value.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vondrel::platform {

namespace keychain_status {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t io = -36;                       // the item could not be read or written
inline constexpr std::int32_t notAvailable = -25291;          // no keychain is available
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t interactionNotAllowed = -25308;  // locked, and may not or could not be unlocked
}  // namespace keychain_status

// Attributes that identify a generic-password item.
struct KeychainItem {
  std::string_view service;
  std::string_view account;
  std::string_view accessGroup;
  std::string_view label = {};  // shown to the user by keyrings that list their items
};

// Whether a lookup may ask the user to unlock a locked keyring. Processes the user did not start
// themselves (the widget host, the intents host) never do: they must not show a dialog nor wait
// on one.
enum class KeychainInteraction { never, prompt };

// The longest a lookup with `KeychainInteraction::prompt` waits for the user to unlock.
inline constexpr std::chrono::seconds keychainPromptLimit{60};

// The longest one keyring call that shows no prompt may take.
inline constexpr std::chrono::milliseconds keychainCallLimit{5000};

// When the item may be read.
enum class KeychainAccessibility { afterFirstUnlockThisDeviceOnly };

class KeyStore {
 public:
  struct Lookup {
    std::int32_t status = keychain_status::itemNotFound;
    std::vector<std::uint8_t> data;  // the item's data when status is success
    std::string reason = {};         // on another status, why, when known; never item data
  };

  // Where an item is, found without creating it, unlocking anything or reading its data.
  struct Whereabouts {
    std::int32_t status = keychain_status::success;  // another status when the look failed
    std::string backend;  // the store that holds the item, or would hold it once created
    bool found = false;
    bool locked = false;  // found, but the keyring holding it is locked
  };

  virtual ~KeyStore() = default;

  // Finds the one item with these attributes: success with its data, itemNotFound when there is
  // none, another status on any other failure.
  virtual Lookup copyMatching(const KeychainItem& item) = 0;

  // Adds an item with these attributes and `data`: success, duplicateItem when one exists
  // already (also when another process added it a moment earlier), another status on failure.
  // An existing item is never changed.
  virtual std::int32_t add(const KeychainItem& item, std::span<const std::uint8_t> data,
                           KeychainAccessibility accessibility) = 0;

  // Every key held for these attributes, each once, in an order that stays the same from call to
  // call: more than one only in stores that can end up holding several (a keyring item beside a
  // file item, or two keyring items). Otherwise, and on any failure, what `copyMatching` gives,
  // as the one element.
  virtual std::vector<Lookup> copyAllMatching(const KeychainItem& item) { return {copyMatching(item)}; }

  // Makes `data`, one of the keys `copyAllMatching` gave, the only one held for these attributes:
  // the others are deleted (and `data` moved where the store keeps its items). Callers do this
  // only once nothing sealed under the others is left. Failures are ignored: the keys stay.
  virtual void keepOnly(const KeychainItem& item, std::span<const std::uint8_t> data) {
    (void)item;
    (void)data;
  }

  // Where the item is. The default asks `copyMatching`; stores that could prompt override it.
  virtual Whereabouts locate(const KeychainItem& item) {
    const auto lookup = copyMatching(item);
    if (lookup.status == keychain_status::itemNotFound) return {keychain_status::success, "memory", false, false};
    return {lookup.status, "memory", lookup.status == keychain_status::success, false};
  }

  // The platform's key store; lookups unlock a locked keyring only with `interaction` prompt, and
  // never wait longer than `keychainPromptLimit` for the user. Linux: the Secret Service (the
  // desktop's keyring, through libsecret, loaded only on first use) when one is reachable, else
  // one file per item in "$XDG_DATA_HOME/vondrel-notes/keychain/"; a file item is moved into the
  // keyring once one is reachable. Once an item is known to live in the keyring (a note beside the
  // file key store says so), a keyring out of reach is notAvailable for it, never a reason to
  // make a file item. Every keyring call that shows no prompt is bounded by `keychainCallLimit`.
  // Additional statuses: interactionNotAllowed for an item in a locked keyring that is not
  // unlocked, io for an item that cannot be read or written (or a keyring that does not answer in
  // time), notAvailable when neither a keyring nor a data folder can be reached. Safe to call from
  // several processes at once: racing first adds settle on one item.
  static KeyStore& platformDefault(KeychainInteraction interaction);
};

}  // namespace vondrel::platform
