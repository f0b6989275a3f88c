/*
 * Answers passkey assertion requests with real ES256 signatures, and reads the script and
 * application identity for that from a JSON file. getAssertion() runs sign() on a thread of its
 * own; sign() loads a fresh script, picks a credential, builds the authenticator data and signs it
 * together with the hash of the client data. Parsed private keys are shared by all requests
 * through a cache guarded by `mutex_`. readTestBackend() treats most missing or mistyped members
 * as left out, but refuses credentials that are not objects or whose binary members do not decode.
 */
#include "platform/testing/software_authenticator.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
// Header-only JSON on purpose: this code is linked into an addon's test build, and a shared JSON
// library would have its calls bound to the host process's copy (Node.js 22 carries simdjson).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "common/base64url.h"
#include "common/files.h"

namespace vondrel::platform::testing {
namespace {

constexpr std::uint8_t userPresent = 0x01;
constexpr std::uint8_t userVerified = 0x04;

Bytes sha256(std::span<const std::uint8_t> data) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

// Gives the DER-encoded ECDSA signature over the SHA-256 of `message`, or nothing when OpenSSL
// refuses the key.
std::optional<Bytes> signEs256(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, message.data(), message.size()) != 1) {
    return std::nullopt;
  }
  Bytes signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1) return std::nullopt;
  // The first call gave only an upper bound. A DER signature varies in length, for P-256 up to 72
  // bytes and often 70 or 71, so the unused tail is cut off.
  signature.resize(size);
  return signature;
}

}  // namespace

void SoftwareAuthenticator::getAssertion(AssertionRequest request, Completion completion) {
  threads_.start([this, request = std::move(request), completion = std::move(completion)](std::stop_token stop) mutable {
    completion(sign(request, stop));
  });
}

void SoftwareAuthenticator::cancelAll() { threads_.stopAll(); }

PasskeyProvider::Answer SoftwareAuthenticator::sign(const AssertionRequest& request, std::stop_token stop) {
  // Checked before the script is loaded, so a request cancelled before it starts does not call
  // `load_`.
  if (stop.stop_requested()) return std::unexpected(PasskeyError{passkey_error::cancelled, {}, {}});
  auto script = load_();
  if (!script) return std::unexpected(script.error());
  if (script->waitForCancel) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate stays false, so only a stop request ends this wait. A token without a stop
    // source would block here for good. This wait also comes before the scripted error, so with
    // both set the answer is cancelled.
    never.wait(lock, stop, [] { return false; });
    return std::unexpected(PasskeyError{passkey_error::cancelled, {}, {}});
  }
  if (script->error) return std::unexpected(*script->error);

  const auto allowed = [&](const SoftwareCredential& credential) {
    return request.allowedCredentialIds.empty() ||
           std::find(request.allowedCredentialIds.begin(), request.allowedCredentialIds.end(), credential.id) !=
               request.allowedCredentialIds.end();
  };
  // The first match in script order wins, whatever the order of the allowed ids in the request.
  const auto credential = std::find_if(script->credentials.begin(), script->credentials.end(), [&](const auto& c) {
    return c.relyingPartyId == request.relyingPartyId && allowed(c);
  });
  if (credential == script->credentials.end()) return std::unexpected(PasskeyError{passkey_error::notHandled, {}, {}});

  Assertion assertion;
  assertion.credentialId = credential->id;
  const std::string clientData = webauthnClientDataJson(request.relyingPartyId, request.challenge);
  assertion.clientDataJSON.assign(clientData.begin(), clientData.end());

  const std::string_view rpId = request.relyingPartyId;
  assertion.authenticatorData = sha256(std::span(reinterpret_cast<const std::uint8_t*>(rpId.data()), rpId.size()));
  std::uint8_t flags = userPresent;
  // With verification this gives 0x01 | 0x04 = 0x05, otherwise 0x01.
  if (script->verifiesUser && request.userVerification != UserVerification::discouraged) flags |= userVerified;
  assertion.authenticatorData.push_back(flags);
  // The sign count goes out as four bytes, highest first: 258 becomes 00 00 01 02. With the
  // 32-byte hash and the flags byte the authenticator data is 37 bytes long.
  for (int shift = 24; shift >= 0; shift -= 8) {
    assertion.authenticatorData.push_back(static_cast<std::uint8_t>(credential->signCount >> shift));
  }

  // WebAuthn signs the authenticator data followed by the SHA-256 of the client data, here 37 + 32
  // = 69 bytes. The client data must be hashed exactly as returned, or the signature will not
  // verify.
  Bytes signedData = assertion.authenticatorData;
  const Bytes clientDataHash = sha256(assertion.clientDataJSON);
  signedData.insert(signedData.end(), clientDataHash.begin(), clientDataHash.end());
  EVP_PKEY* key = privateKey(credential->privateKeyPem);
  auto signature = key == nullptr ? std::nullopt : signEs256(key, signedData);
  if (!signature) return std::unexpected(PasskeyError{passkey_error::failed, "the credential's private key is unusable", {}});
  assertion.signature = std::move(*signature);
  assertion.userHandle = credential->userHandle;
  return assertion;
}

void SoftwareAuthenticator::KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// The cache keeps ownership of the returned key. Entries with a parsed key are not erased and map
// nodes do not move, so the pointer stays valid after the lock is released, until this object is
// destroyed.
EVP_PKEY* SoftwareAuthenticator::privateKey(const std::string& pem) {
  std::lock_guard lock(mutex_);
  auto& key = keys_[pem];
  if (!key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY* parsed = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (parsed == nullptr || !EVP_PKEY_is_a(parsed, "EC")) {
      EVP_PKEY_free(parsed);
      // The lookup above already made an empty entry for this text; it is removed so that the map
      // holds only usable keys. `key` refers to that entry and must not be used after this.
      keys_.erase(pem);
      return nullptr;
    }
    key.reset(parsed);
  }
  return key.get();
}


namespace {

using nlohmann::json;

std::optional<std::string> stringMember(const json& parent, std::string_view name) {
  const auto it = parent.find(name);
  if (it == parent.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing member, or one that is not a string, gives empty bytes; only a string that does not
// decode is an error. A credential without "userHandle" therefore counts as having none.
std::expected<Bytes, std::string> base64urlMember(const json& parent, std::string_view name) {
  const auto text = stringMember(parent, name);
  if (!text) return Bytes{};
  auto bytes = base64url::decode(*text);
  if (!bytes) return std::unexpected(std::string(name) + " is not base64url");
  return std::move(*bytes);
}

bool boolMember(const json& parent, std::string_view name) {
  const auto it = parent.find(name);
  return it != parent.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::expected<TestBackend, std::string> readTestBackend(const std::filesystem::path& file) {
  auto content = files::readFile(file);
  if (!content) return std::unexpected("cannot read " + file.string());
  // Without exceptions, malformed text gives a discarded value, which is not an object and so is
  // reported by the next line.
  const auto root = json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::unexpected(file.string() + " is not a JSON object");

  TestBackend backend;
  backend.identity.bundleIdentifier = stringMember(root, "bundleIdentifier").value_or("");
  if (const auto entitlements = root.find("entitlements"); entitlements != root.end() && entitlements->is_object()) {
    const auto domains = entitlements->find("com.apple.developer.associated-domains");
    if (domains != entitlements->end() && domains->is_array()) {
      // The list is created before its entries are read, so an empty array gives a present but
      // empty list, unlike a missing entitlement.
      auto& list = backend.identity.associatedDomains.emplace();
      for (const auto& entry : *domains) {
        if (entry.is_string()) list.push_back(entry.get<std::string>());
      }
    }
    backend.identity.applicationIdentifier = stringMember(*entitlements, "com.apple.application-identifier");
    backend.identity.teamIdentifier = stringMember(*entitlements, "com.apple.developer.team-identifier");
  }

  SoftwareAuthenticatorScript& script = backend.authenticator;
  if (const auto credentials = root.find("credentials"); credentials != root.end() && credentials->is_array()) {
    for (const auto& fields : *credentials) {
      if (!fields.is_object()) return std::unexpected(std::string("a credential is not an object"));
      SoftwareCredential credential;
      auto id = base64urlMember(fields, "id");
      auto userHandle = base64urlMember(fields, "userHandle");
      if (!id) return std::unexpected(id.error());
      if (!userHandle) return std::unexpected(userHandle.error());
      credential.id = std::move(*id);
      credential.userHandle = std::move(*userHandle);
      credential.relyingPartyId = stringMember(fields, "rpId").value_or("");
      credential.privateKeyPem = stringMember(fields, "privateKey").value_or("");
      // Only a non-negative integer counts; for -1, 1.5 or "3" the sign count stays 0.
      if (const auto count = fields.find("signCount"); count != fields.end() && count->is_number_unsigned()) {
        credential.signCount = static_cast<std::uint32_t>(count->get<std::uint64_t>());
      }
      script.credentials.push_back(std::move(credential));
    }
  }
  script.verifiesUser = boolMember(root, "userVerified");
  script.waitForCancel = boolMember(root, "waitForCancel");
  if (const auto error = root.find("error"); error != root.end() && error->is_object()) {
    // The object's presence alone sets the error: even {} makes sign() fail, unless the script
    // waits for a cancel.
    PasskeyError& scripted = script.error.emplace();
    if (const auto code = error->find("code"); code != error->end() && code->is_number_integer()) {
      scripted.code = code->get<std::int64_t>();
    }
    scripted.description = stringMember(*error, "description").value_or("");
  }
  return backend;
}

}  // namespace vondrel::platform::testing
