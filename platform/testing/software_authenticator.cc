#include "platform/testing/software_authenticator.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <simdjson.h>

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

std::optional<Bytes> signEs256(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, message.data(), message.size()) != 1) {
    return std::nullopt;
  }
  Bytes signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1) return std::nullopt;
  signature.resize(size);
  return signature;
}

}  // namespace

std::expected<Assertion, PasskeyError> SoftwareAuthenticator::getAssertion(const AssertionRequest& request) {
  auto script = load_();
  if (!script) return std::unexpected(script.error());
  if (script->waitForCancel) {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    cancelled_.wait(lock, [this] { return cancelRequested_; });
    waiting_ = false;
    cancelRequested_ = false;
    return std::unexpected(PasskeyError{passkey_error::cancelled, {}});
  }
  if (script->error) return std::unexpected(*script->error);

  const auto allowed = [&](const SoftwareCredential& credential) {
    return request.allowedCredentialIds.empty() ||
           std::find(request.allowedCredentialIds.begin(), request.allowedCredentialIds.end(), credential.id) !=
               request.allowedCredentialIds.end();
  };
  const auto credential = std::find_if(script->credentials.begin(), script->credentials.end(), [&](const auto& c) {
    return c.relyingPartyId == request.relyingPartyId && allowed(c);
  });
  if (credential == script->credentials.end()) return std::unexpected(PasskeyError{passkey_error::notHandled, {}});

  Assertion assertion;
  assertion.credentialId = credential->id;
  const std::string clientData = webauthnClientDataJson(request.relyingPartyId, request.challenge);
  assertion.clientDataJSON.assign(clientData.begin(), clientData.end());

  const std::string_view rpId = request.relyingPartyId;
  assertion.authenticatorData = sha256(std::span(reinterpret_cast<const std::uint8_t*>(rpId.data()), rpId.size()));
  std::uint8_t flags = userPresent;
  if (script->verifiesUser && request.userVerification != UserVerification::discouraged) flags |= userVerified;
  assertion.authenticatorData.push_back(flags);
  for (int shift = 24; shift >= 0; shift -= 8) {
    assertion.authenticatorData.push_back(static_cast<std::uint8_t>(credential->signCount >> shift));
  }

  Bytes signedData = assertion.authenticatorData;
  const Bytes clientDataHash = sha256(assertion.clientDataJSON);
  signedData.insert(signedData.end(), clientDataHash.begin(), clientDataHash.end());
  EVP_PKEY* key = privateKey(credential->privateKeyPem);
  auto signature = key == nullptr ? std::nullopt : signEs256(key, signedData);
  if (!signature) return std::unexpected(PasskeyError{passkey_error::failed, "the credential's private key is unusable"});
  assertion.signature = std::move(*signature);
  assertion.userHandle = credential->userHandle;
  return assertion;
}

void SoftwareAuthenticator::KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

EVP_PKEY* SoftwareAuthenticator::privateKey(const std::string& pem) {
  std::lock_guard lock(mutex_);
  auto& key = keys_[pem];
  if (!key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY* parsed = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (parsed == nullptr || !EVP_PKEY_is_a(parsed, "EC")) {
      EVP_PKEY_free(parsed);
      keys_.erase(pem);
      return nullptr;
    }
    key.reset(parsed);
  }
  return key.get();
}

void SoftwareAuthenticator::cancel() {
  std::lock_guard lock(mutex_);
  if (!waiting_) return;
  cancelRequested_ = true;
  cancelled_.notify_all();
}

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

std::optional<std::string> stringMember(object parent, std::string_view name) {
  std::string_view value;
  if (parent[name].get(value) != simdjson::SUCCESS) return std::nullopt;
  return std::string(value);
}

std::expected<Bytes, std::string> base64urlMember(object parent, std::string_view name) {
  const auto text = stringMember(parent, name);
  if (!text) return Bytes{};
  auto bytes = base64url::decode(*text);
  if (!bytes) return std::unexpected(std::string(name) + " is not base64url");
  return std::move(*bytes);
}

bool boolMember(object parent, std::string_view name) {
  bool value = false;
  return parent[name].get(value) == simdjson::SUCCESS && value;
}

}  // namespace

std::expected<TestBackend, std::string> readTestBackend(const std::filesystem::path& file) {
  auto content = files::readFile(file);
  if (!content) return std::unexpected("cannot read " + file.string());
  simdjson::dom::parser parser;
  object root;
  if (parser.parse(*content).get(root) != simdjson::SUCCESS) {
    return std::unexpected(file.string() + " is not a JSON object");
  }

  TestBackend backend;
  backend.identity.bundleIdentifier = stringMember(root, "bundleIdentifier").value_or("");
  object entitlements;
  if (root["entitlements"].get(entitlements) == simdjson::SUCCESS) {
    simdjson::dom::array domains;
    if (entitlements["com.apple.developer.associated-domains"].get(domains) == simdjson::SUCCESS) {
      auto& list = backend.identity.associatedDomains.emplace();
      for (element entry : domains) {
        std::string_view text;
        if (entry.get(text) == simdjson::SUCCESS) list.emplace_back(text);
      }
    }
    backend.identity.applicationIdentifier = stringMember(entitlements, "com.apple.application-identifier");
    backend.identity.teamIdentifier = stringMember(entitlements, "com.apple.developer.team-identifier");
  }

  SoftwareAuthenticatorScript& script = backend.authenticator;
  simdjson::dom::array credentials;
  if (root["credentials"].get(credentials) == simdjson::SUCCESS) {
    for (element entry : credentials) {
      object fields;
      if (entry.get(fields) != simdjson::SUCCESS) return std::unexpected(std::string("a credential is not an object"));
      SoftwareCredential credential;
      auto id = base64urlMember(fields, "id");
      auto userHandle = base64urlMember(fields, "userHandle");
      if (!id) return std::unexpected(id.error());
      if (!userHandle) return std::unexpected(userHandle.error());
      credential.id = std::move(*id);
      credential.userHandle = std::move(*userHandle);
      credential.relyingPartyId = stringMember(fields, "rpId").value_or("");
      credential.privateKeyPem = stringMember(fields, "privateKey").value_or("");
      std::uint64_t signCount = 0;
      if (fields["signCount"].get(signCount) == simdjson::SUCCESS) credential.signCount = static_cast<std::uint32_t>(signCount);
      script.credentials.push_back(std::move(credential));
    }
  }
  script.verifiesUser = boolMember(root, "userVerified");
  script.waitForCancel = boolMember(root, "waitForCancel");
  object error;
  if (root["error"].get(error) == simdjson::SUCCESS) {
    PasskeyError& scripted = script.error.emplace();
    std::int64_t code = 0;
    if (error["code"].get(code) == simdjson::SUCCESS) scripted.code = code;
    scripted.description = stringMember(error, "description").value_or("");
  }
  return backend;
}

}  // namespace vondrel::platform::testing
