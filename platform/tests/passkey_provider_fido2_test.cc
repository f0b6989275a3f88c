// The libfido2 provider against a software CTAP2 key that libfido2 itself talks to through its
// transport functions: libfido2 builds the requests, parses the answers and checks the
// authenticator data, and the test verifies the signature with OpenSSL on its own.
#include "passkey_provider_fido2.h"

#include <cbor.h>
#include <fido.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

namespace vondrel::platform {
namespace {

constexpr std::uint8_t kInit = 0x06;  // CTAPHID_INIT, as libfido2 names it to a transport
constexpr std::uint8_t kCbor = 0x10;  // CTAPHID_CBOR
constexpr const char* kRelyingParty = "login.vondrel.test";

using Item = std::unique_ptr<cbor_item_t, void (*)(cbor_item_t*)>;
Item own(cbor_item_t* item) {
  return Item(item, [](cbor_item_t* i) { cbor_decref(&i); });
}
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes sha256(const Bytes& data) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

// A CTAP2 security key in memory, with one ES256 credential. `status` is what it answers a
// request for an assertion with (0: it signs).
struct SoftwareKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  Bytes credentialId = bytesOf("credential-1");
  Bytes userHandle = bytesOf("user-7");
  std::uint8_t status = 0;

  Bytes request;  // the last message libfido2 sent
  Bytes authenticatorData;
  Bytes clientDataHash;

  Bytes answer() {
    if (request.empty()) return {0x01};
    if (request[0] == 0x04) return info();
    if (request[0] == 0x02) return assertion();
    return {0x01};  // CTAP1_ERR_INVALID_COMMAND
  }

  static Bytes reply(std::uint8_t status, cbor_item_t* map) {
    Bytes out{status};
    unsigned char* buffer = nullptr;
    std::size_t size = 0;
    const std::size_t written = cbor_serialize_alloc(map, &buffer, &size);
    out.insert(out.end(), buffer, buffer + written);
    std::free(buffer);
    return out;
  }
  static void add(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
    cbor_map_add(map, cbor_pair{cbor_move(key), cbor_move(value)});
  }

  Bytes info() const {
    auto map = own(cbor_new_definite_map(2));
    auto versions = cbor_new_definite_array(1);
    cbor_array_push(versions, cbor_move(cbor_build_string("FIDO_2_0")));
    add(map.get(), cbor_build_uint8(1), versions);
    const std::uint8_t aaguid[16] = {};
    add(map.get(), cbor_build_uint8(3), cbor_build_bytestring(aaguid, sizeof aaguid));
    return reply(0, map.get());
  }

  Bytes assertion() {
    if (status != 0) return {status};
    cbor_load_result loaded{};
    auto parsed = own(cbor_load(request.data() + 1, request.size() - 1, &loaded));
    if (!parsed || !cbor_isa_map(parsed.get())) return {0x12};  // CTAP2_ERR_INVALID_CBOR
    std::string relyingParty;
    bool allowed = true;
    const cbor_pair* pairs = cbor_map_handle(parsed.get());
    for (std::size_t i = 0; i < cbor_map_size(parsed.get()); ++i) {
      const auto key = cbor_get_int(pairs[i].key);
      if (key == 1) relyingParty.assign(reinterpret_cast<const char*>(cbor_string_handle(pairs[i].value)), cbor_string_length(pairs[i].value));
      if (key == 2) clientDataHash.assign(cbor_bytestring_handle(pairs[i].value), cbor_bytestring_handle(pairs[i].value) + cbor_bytestring_length(pairs[i].value));
      if (key == 3) {
        allowed = false;
        for (std::size_t j = 0; j < cbor_array_size(pairs[i].value); ++j) {
          cbor_item_t* descriptor = cbor_array_handle(pairs[i].value)[j];
          const cbor_pair* fields = cbor_map_handle(descriptor);
          for (std::size_t k = 0; k < cbor_map_size(descriptor); ++k) {
            if (!cbor_isa_bytestring(fields[k].value)) continue;
            const Bytes id(cbor_bytestring_handle(fields[k].value), cbor_bytestring_handle(fields[k].value) + cbor_bytestring_length(fields[k].value));
            allowed = allowed || id == credentialId;
          }
        }
      }
    }
    if (relyingParty != kRelyingParty || !allowed) return {0x2E};  // CTAP2_ERR_NO_CREDENTIALS

    authenticatorData = sha256(bytesOf(relyingParty));
    authenticatorData.insert(authenticatorData.end(), {0x01, 0, 0, 0, 9});  // user present, count 9
    Bytes signedData = authenticatorData;
    signedData.insert(signedData.end(), clientDataHash.begin(), clientDataHash.end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t size = 0;
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get());
    EVP_DigestSign(context.get(), nullptr, &size, signedData.data(), signedData.size());
    Bytes signature(size);
    EVP_DigestSign(context.get(), signature.data(), &size, signedData.data(), signedData.size());
    signature.resize(size);

    auto map = own(cbor_new_definite_map(4));
    auto credential = cbor_new_definite_map(2);
    add(credential, cbor_build_string("id"), cbor_build_bytestring(credentialId.data(), credentialId.size()));
    add(credential, cbor_build_string("type"), cbor_build_string("public-key"));
    add(map.get(), cbor_build_uint8(1), credential);
    add(map.get(), cbor_build_uint8(2), cbor_build_bytestring(authenticatorData.data(), authenticatorData.size()));
    add(map.get(), cbor_build_uint8(3), cbor_build_bytestring(signature.data(), signature.size()));
    auto user = cbor_new_definite_map(1);
    add(user, cbor_build_string("id"), cbor_build_bytestring(userHandle.data(), userHandle.size()));
    add(map.get(), cbor_build_uint8(4), user);
    return reply(0, map.get());
  }
};

// libfido2's I/O reaches the key whose address is the "path" it opens.
void* openKey(const char* path) { return reinterpret_cast<void*>(std::strtoull(path, nullptr, 16)); }
void closeKey(void*) {}
int noRead(void*, unsigned char*, std::size_t, int) { return -1; }
int noWrite(void*, const unsigned char*, std::size_t) { return -1; }

int sendToKey(fido_dev_t* device, std::uint8_t, const unsigned char* message, std::size_t size) {
  static_cast<SoftwareKey*>(fido_dev_io_handle(device))->request.assign(message, message + size);
  return 0;
}

int receiveFromKey(fido_dev_t* device, std::uint8_t command, unsigned char* out, std::size_t capacity, int) {
  auto* key = static_cast<SoftwareKey*>(fido_dev_io_handle(device));
  Bytes answer;
  if (command == kInit) {
    answer = key->request;                          // the nonce
    answer.insert(answer.end(), {1, 2, 3, 4});      // channel
    answer.insert(answer.end(), {2, 5, 0, 0, 0x04});  // protocol, version, CBOR capable
  } else if (command == kCbor) {
    answer = key->answer();
  }
  if (answer.size() > capacity) return -1;
  std::memcpy(out, answer.data(), answer.size());
  return static_cast<int>(answer.size());
}

std::unique_ptr<PasskeyProvider> providerFor(SoftwareKey& key) {
  return createFido2PasskeyProvider([&key](fido_dev_t* device) -> std::optional<int> {
    static const fido_dev_io_t io{openKey, closeKey, noRead, noWrite};
    static const fido_dev_transport_t transport{receiveFromKey, sendToKey};
    if (fido_dev_set_io_functions(device, &io) != FIDO_OK || fido_dev_set_transport_functions(device, &transport) != FIDO_OK) {
      return FIDO_ERR_INTERNAL;
    }
    char path[32];
    std::snprintf(path, sizeof path, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&key)));
    return fido_dev_open(device, path);
  });
}

AssertionRequest request(std::vector<Bytes> allowed = {}) {
  return {kRelyingParty, bytesOf("challenge bytes"), std::move(allowed), UserVerification::preferred};
}

TEST(Fido2Provider, AnAssertionIsRequestedSignedParsedAndVerifies) {
  SoftwareKey key;
  for (const auto& allowed : {std::vector<Bytes>{}, std::vector<Bytes>{bytesOf("other"), key.credentialId}}) {
    const auto assertion = providerFor(key)->getAssertion(request(allowed));
    ASSERT_TRUE(assertion.has_value()) << assertion.error().code;
    const std::string clientData(assertion->clientDataJSON.begin(), assertion->clientDataJSON.end());
    EXPECT_EQ(clientData, webauthnClientDataJson(kRelyingParty, bytesOf("challenge bytes")));
    EXPECT_EQ(key.clientDataHash, sha256(assertion->clientDataJSON));  // what the key was asked to sign
    EXPECT_EQ(assertion->authenticatorData, key.authenticatorData);    // 37 bytes, unwrapped
    EXPECT_EQ(assertion->credentialId, key.credentialId);
    EXPECT_EQ(assertion->userHandle, key.userHandle);

    // The signature verifies over authenticator data and the client data's hash.
    Bytes signedData = assertion->authenticatorData;
    const Bytes hash = sha256(assertion->clientDataJSON);
    signedData.insert(signedData.end(), hash.begin(), hash.end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(context.get(), assertion->signature.data(), assertion->signature.size(),
                               signedData.data(), signedData.size()), 1);
    signedData.back() ^= 1;
    EXPECT_NE(EVP_DigestVerify(context.get(), assertion->signature.data(), assertion->signature.size(),
                               signedData.data(), signedData.size()), 1);
  }
}

TEST(Fido2Provider, TheKeysRefusalsMapOntoThePlatformsErrors) {
  const struct {
    const char* name;
    std::uint8_t status;
    std::vector<Bytes> allowed;
    std::int64_t code;
  } cases[] = {
      {"no credential among the allowed ones", 0, {bytesOf("unknown")}, passkey_error::notHandled},
      {"the key has none for the relying party", 0x2E, {}, passkey_error::notHandled},
      {"the user declined on the key", 0x27, {}, passkey_error::cancelled},
      {"the request was cancelled", 0x2D, {}, passkey_error::cancelled},
      {"nobody touched the key in time", 0x2F, {}, passkey_error::cancelled},
      {"a PIN is required", 0x36, {}, passkey_error::failed},
  };
  for (const auto& c : cases) {
    SoftwareKey key;
    key.status = c.status;
    const auto assertion = providerFor(key)->getAssertion(request(c.allowed));
    ASSERT_FALSE(assertion.has_value()) << c.name;
    EXPECT_EQ(assertion.error().code, c.code) << c.name;
    EXPECT_EQ(assertion.error().description, "") << c.name;
  }
}

TEST(Fido2Provider, AKeyThatDoesNotAnswerItsGreetingFails) {
  const auto provider = createFido2PasskeyProvider([](fido_dev_t*) -> std::optional<int> { return FIDO_ERR_RX; });
  const auto assertion = provider->getAssertion(request());
  ASSERT_FALSE(assertion.has_value());
  EXPECT_EQ(assertion.error().code, passkey_error::failed);
  const auto none = createFido2PasskeyProvider([](fido_dev_t*) -> std::optional<int> { return std::nullopt; });
  EXPECT_EQ(none->getAssertion(request()).error().code, passkey_error::notHandled);
}

}  // namespace
}  // namespace vondrel::platform
