#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "common/random.h"
#include "widget_store/widget_store.h"

namespace vondrel {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

auto* bytesOf(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }
auto* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Runs `update` over `input` in pieces that fit the int lengths of the EVP interface.
template <typename Update>
bool updateInPieces(EVP_CIPHER_CTX* context, Update update, std::string_view input, unsigned char* output) {
  while (!input.empty()) {
    const int piece = static_cast<int>(std::min<std::size_t>(input.size(), INT_MAX / 2));
    int written = 0;
    if (update(context, output, &written, bytesOf(input), piece) != 1) return false;
    output += written;
    input.remove_prefix(static_cast<std::size_t>(piece));
  }
  return true;
}

}  // namespace

SnapshotKey::~SnapshotKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

VondrelWidgetStore::Result<std::string> VondrelWidgetStore::sealSnapshot(const SnapshotKey& key,
                                                                         std::string_view plaintext) {
  std::string sealed(sealOverhead + plaintext.size(), '\0');
  auto* nonce = bytesOf(sealed);
  auto* ciphertext = nonce + nonceLength;
  auto* tag = ciphertext + plaintext.size();
  if (!random::secureBytes({nonce, nonceLength})) {
    return std::unexpected(VondrelWidgetStoreError::cryptography("random source failed"));
  }
  auto context = newContext();
  int finalLength = 0;
  const bool sealedOk =
      context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      updateInPieces(context.get(), EVP_EncryptUpdate, plaintext, ciphertext) &&
      EVP_EncryptFinal_ex(context.get(), tag, &finalLength) == 1;
  if (!sealedOk) return std::unexpected(VondrelWidgetStoreError::cryptography("sealing failed"));
  // The combined form is nonce, ciphertext and tag; without the tag there is none.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagLength), tag) != 1) {
    return std::unexpected(VondrelWidgetStoreError::encryptedPayloadMissing());
  }
  return sealed;
}

VondrelWidgetStore::Result<std::string> VondrelWidgetStore::openSnapshot(const SnapshotKey& key,
                                                                         std::string_view sealed) {
  if (sealed.size() < sealOverhead) {
    return std::unexpected(VondrelWidgetStoreError::sealedTooShort());
  }
  const std::string_view nonce = sealed.substr(0, nonceLength);
  const std::string_view ciphertext = sealed.substr(nonceLength, sealed.size() - sealOverhead);
  std::string tag(sealed.substr(sealed.size() - tagLength));
  std::string plaintext(ciphertext.size(), '\0');

  auto context = newContext();
  int finalLength = 0;
  const bool opened =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), bytesOf(nonce)) == 1 &&
      updateInPieces(context.get(), EVP_DecryptUpdate, ciphertext, bytesOf(plaintext)) &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagLength), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), bytesOf(plaintext) + plaintext.size(), &finalLength) == 1;
  if (!opened) return std::unexpected(VondrelWidgetStoreError::cryptography("authentication failed"));
  return plaintext;
}

}  // namespace vondrel
