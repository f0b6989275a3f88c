// Secret items of the user's keychain, addressed by service, account and access group.
//
// Answers carry the keychain's status numbers, which callers test by value.
#pragma once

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
inline constexpr std::int32_t interactionNotAllowed = -25308;
}  // namespace keychain_status

// Attributes that identify a generic-password item.
struct KeychainItem {
  std::string_view service;
  std::string_view account;
  std::string_view accessGroup;
};

// When the item may be read.
enum class KeychainAccessibility { afterFirstUnlockThisDeviceOnly };

class KeyStore {
 public:
  struct Lookup {
    std::int32_t status = keychain_status::itemNotFound;
    std::vector<std::uint8_t> data;  // the item's data when status is success
    std::string reason = {};         // on another status, why, when known; never item data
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

  // The platform's key store. Linux: one file per item in "$XDG_DATA_HOME/vondrel-notes/keychain/"
  // (folder mode 700, file mode 600), named by a digest of the attributes so that no attribute
  // value can form a path; io for a file that cannot be read or written, notAvailable when no
  // data folder can be resolved. Safe to call from several processes at once.
  static KeyStore& platformDefault();
};

}  // namespace vondrel::platform
