// A key store in memory whose answers a test can script.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "platform/key_store.h"

namespace vondrel::platform::testing {

class InMemoryKeyStore final : public KeyStore {
 public:
  // One-shot answers, used in order before the store answers from its items.
  void scriptLookup(std::int32_t status, std::vector<std::uint8_t> data = {});
  void scriptAdd(std::int32_t status);
  // Answers every later lookup or add with `status` (after the one-shot answers run out).
  void answerLookupsWith(std::int32_t status);
  void answerAddsWith(std::int32_t status);

  // Stores an item directly, as if another process had added it.
  void put(const KeychainItem& item, std::vector<std::uint8_t> data);
  std::optional<std::vector<std::uint8_t>> stored(const KeychainItem& item) const;
  int lookupCount() const;
  int addCount() const;

  Lookup copyMatching(const KeychainItem& item) override;
  std::int32_t add(const KeychainItem& item, std::span<const std::uint8_t> data,
                   KeychainAccessibility accessibility) override;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  static Key keyOf(const KeychainItem& item);

  mutable std::mutex mutex_;
  std::map<Key, std::vector<std::uint8_t>> items_;
  std::deque<Lookup> scriptedLookups_;
  std::deque<std::int32_t> scriptedAdds_;
  std::optional<std::int32_t> lookupStatus_;
  std::optional<std::int32_t> addStatus_;
  int lookups_ = 0;
  int adds_ = 0;
};

}  // namespace vondrel::platform::testing
