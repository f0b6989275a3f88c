/*
 * Seals and opens snapshot text with AES-256-GCM. A sealed string holds nonce, ciphertext and tag
 * in that order, the ciphertext as long as the plaintext. Sealing fills the three parts of one
 * buffer and opening cuts them apart at the same offsets, so both sides must change together.
 */
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <cstring>

#include "common/json_reader.h"
#include "common/random.h"
#include "widget_store/widget_store.h"

namespace vondrel {
namespace {

static_assert(VondrelWidgetStore::nonceLength == GCM_IV_SIZE);
static_assert(VondrelWidgetStore::tagLength == GCM_DIGEST_SIZE);

// GCM with the key expanded; the expanded key is wiped when it goes away.
struct Cipher {
  gcm_aes256_ctx context;

  Cipher(const SnapshotKey& key, const std::uint8_t* nonce) {
    gcm_aes256_set_key(&context, key.bytes.data());
    gcm_aes256_set_iv(&context, GCM_IV_SIZE, nonce);
  }
  // A copy would carry the same counter onward, and two texts encrypted from it would share a key
  // stream.
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() { ::explicit_bzero(&context, sizeof context); }
};

auto* bytesOf(std::string& text) { return reinterpret_cast<std::uint8_t*>(text.data()); }
auto* bytesOf(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

SnapshotKey::~SnapshotKey() { ::explicit_bzero(bytes.data(), bytes.size()); }

VondrelWidgetStore::Result<std::string> VondrelWidgetStore::sealSnapshot(const SnapshotKey& key,
                                                                         std::string_view plaintext) {
  // For 100 bytes of text the nonce takes bytes 0 to 11, the ciphertext 12 to 111 and the tag 112
  // to 127.
  std::string sealed(sealOverhead + plaintext.size(), '\0');
  auto* nonce = bytesOf(sealed);
  auto* ciphertext = nonce + nonceLength;
  auto* tag = ciphertext + plaintext.size();
  // Every seal draws a new nonce, since GCM loses its protection when one repeats under the same
  // key.
  if (!random::secureBytes({nonce, nonceLength})) {
    return std::unexpected(VondrelWidgetStoreError::cryptography("random source failed"));
  }
  Cipher cipher(key, nonce);
  gcm_aes256_encrypt(&cipher.context, plaintext.size(), ciphertext, bytesOf(plaintext));
  gcm_aes256_digest(&cipher.context, tagLength, tag);
  return sealed;
}

VondrelWidgetStore::Result<std::string> VondrelWidgetStore::openSnapshot(const SnapshotKey& key,
                                                                         std::string_view sealed) {
  // Without this check the subtraction below would wrap around. Exactly the overhead passes: that
  // is an empty text, which still has to authenticate.
  if (sealed.size() < sealOverhead) {
    return std::unexpected(VondrelWidgetStoreError::sealedTooShort());
  }
  const auto* nonce = bytesOf(sealed);
  const std::string_view ciphertext = sealed.substr(nonceLength, sealed.size() - sealOverhead);
  const auto* tag = bytesOf(sealed) + sealed.size() - tagLength;
  // Room after the text lets the JSON reader parse it in place.
  std::string plaintext;
  plaintext.reserve(ciphertext.size() + json::readPadding);
  plaintext.resize(ciphertext.size());

  Cipher cipher(key, nonce);
  // The text is decrypted before the tag is checked, so it must not leave this function ahead of
  // the comparison below.
  gcm_aes256_decrypt(&cipher.context, ciphertext.size(), bytesOf(plaintext), bytesOf(ciphertext));
  std::uint8_t expected[GCM_DIGEST_SIZE];
  gcm_aes256_digest(&cipher.context, sizeof expected, expected);
  // The tag is compared in constant time; a text that does not authenticate is wiped unread.
  if (!memeql_sec(expected, tag, tagLength)) {
    ::explicit_bzero(plaintext.data(), plaintext.size());
    return std::unexpected(VondrelWidgetStoreError::cryptography("authentication failed"));
  }
  return plaintext;
}

}  // namespace vondrel
