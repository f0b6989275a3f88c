/*
 * Keeps key items in a map and answers lookups and adds in a fixed order: the next one-shot
 * answer, then the standing status, then the map itself. One mutex guards the items, scripts and
 * counters, so calls may come from several threads. Direct access through put() and stored()
 * bypasses the scripts and is not counted.
 */
#include "platform/testing/in_memory_key_store.h"

namespace vondrel::platform::testing {

// The key owns copies of its three strings, so a stored entry does not depend on the lifetime of
// the item's text.
InMemoryKeyStore::Key InMemoryKeyStore::keyOf(const KeychainItem& item) {
  return {std::string(item.service), std::string(item.account), std::string(item.accessGroup)};
}

void InMemoryKeyStore::scriptLookup(std::int32_t status, std::vector<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  scriptedLookups_.push_back({status, std::move(data)});
}

void InMemoryKeyStore::scriptAdd(std::int32_t status) {
  std::lock_guard lock(mutex_);
  scriptedAdds_.push_back(status);
}

void InMemoryKeyStore::answerLookupsWith(std::int32_t status) {
  std::lock_guard lock(mutex_);
  lookupStatus_ = status;
}

void InMemoryKeyStore::answerAddsWith(std::int32_t status) {
  std::lock_guard lock(mutex_);
  addStatus_ = status;
}

void InMemoryKeyStore::put(const KeychainItem& item, std::vector<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  // Replaces data already under the key, where add() would report a duplicate.
  items_[keyOf(item)] = std::move(data);
}

std::optional<std::vector<std::uint8_t>> InMemoryKeyStore::stored(const KeychainItem& item) const {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(keyOf(item));
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

int InMemoryKeyStore::lookupCount() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

int InMemoryKeyStore::addCount() const {
  std::lock_guard lock(mutex_);
  return adds_;
}

KeyStore::Lookup InMemoryKeyStore::copyMatching(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  // Counted before an answer is chosen, so scripted and failed lookups count too.
  ++lookups_;
  if (!scriptedLookups_.empty()) {
    Lookup answer = std::move(scriptedLookups_.front());
    scriptedLookups_.pop_front();
    return answer;
  }
  if (lookupStatus_) return {*lookupStatus_, {}};
  const auto found = items_.find(keyOf(item));
  if (found == items_.end()) return {keychain_status::itemNotFound, {}};
  return {keychain_status::success, found->second};
}

std::int32_t InMemoryKeyStore::add(const KeychainItem& item, std::span<const std::uint8_t> data,
                                   KeychainAccessibility) {
  std::lock_guard lock(mutex_);
  ++adds_;
  // A scripted status leaves the map untouched, even when it is success: after
  // scriptAdd(keychain_status::success), one add() reports success, yet stored() still finds
  // nothing new.
  if (!scriptedAdds_.empty()) {
    const std::int32_t status = scriptedAdds_.front();
    scriptedAdds_.pop_front();
    return status;
  }
  if (addStatus_) return *addStatus_;
  // try_emplace leaves an existing entry as it is, so a duplicate add keeps the first data.
  const auto [position, inserted] = items_.try_emplace(keyOf(item), data.begin(), data.end());
  return inserted ? keychain_status::success : keychain_status::duplicateItem;
}

}  // namespace vondrel::platform::testing
