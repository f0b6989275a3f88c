#include "platform/testing/software_authenticator.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "common/base64url.h"
#include "common/files.h"
#include "common/json_reader.h"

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

using json::Object;
using json::Path;
using json::optional;

json::Read<Bytes> base64urlMember(Object parent, const Path& path) {
  auto text = optional<std::string>(parent, path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return Bytes{};
  auto bytes = base64url::decode(**text);
  if (!bytes) return json::failure(path, "not base64url");
  return std::move(*bytes);
}

// An entitlement of another type than text counts as absent, as a malformed signature's would.
std::optional<std::string> entitlementText(Object entitlements, const Path& path) {
  auto text = optional<std::string>(entitlements, path);
  return text ? std::move(*text) : std::nullopt;
}

json::Read<TestBackend> readBackend(Object root) {
  const Path path;
  TestBackend backend;
  std::optional<std::string> text;
  VONDREL_READ_INTO(text, optional<std::string>(root, path.child("bundleIdentifier")));
  backend.identity.bundleIdentifier = text.value_or("");
  std::optional<Object> entitlements;
  const Path entitlementsPath = path.child("entitlements");
  VONDREL_READ_INTO(entitlements, optional<Object>(root, entitlementsPath));
  if (entitlements) {
    const Path domainsPath = entitlementsPath.child("com.apple.developer.associated-domains");
    if (const auto domains = optional(*entitlements, domainsPath)) {
      // Entries that are not strings are left out, as a malformed entitlement would be.
      std::vector<std::optional<std::string>> entries;
      VONDREL_READ_INTO(entries, json::array<std::optional<std::string>>(*domains, domainsPath,
          [](json::Element entry, const Path& at) -> json::Read<std::optional<std::string>> {
            if (!entry.is_string()) return std::nullopt;
            return json::as<std::string>(entry, at);
          }));
      auto& list = backend.identity.associatedDomains.emplace();
      for (auto& entry : entries) {
        if (entry) list.push_back(std::move(*entry));
      }
    }
    backend.identity.applicationIdentifier =
        entitlementText(*entitlements, entitlementsPath.child("com.apple.application-identifier"));
    backend.identity.teamIdentifier =
        entitlementText(*entitlements, entitlementsPath.child("com.apple.developer.team-identifier"));
  }

  SoftwareAuthenticatorScript& script = backend.authenticator;
  const Path credentialsPath = path.child("credentials");
  if (const auto credentials = optional(root, credentialsPath)) {
    VONDREL_READ_INTO(script.credentials, json::array<SoftwareCredential>(*credentials, credentialsPath,
        [](json::Element entry, const Path& at) -> json::Read<SoftwareCredential> {
          Object fields;
          VONDREL_READ_INTO(fields, json::as<Object>(entry, at));
          SoftwareCredential credential;
          std::optional<std::string> text;
          VONDREL_READ_INTO(credential.id, base64urlMember(fields, at.child("id")));
          VONDREL_READ_INTO(credential.userHandle, base64urlMember(fields, at.child("userHandle")));
          VONDREL_READ_INTO(text, optional<std::string>(fields, at.child("rpId")));
          credential.relyingPartyId = text.value_or("");
          VONDREL_READ_INTO(text, optional<std::string>(fields, at.child("privateKey")));
          credential.privateKeyPem = text.value_or("");
          std::optional<std::int64_t> signCount;
          VONDREL_READ_INTO(signCount, optional<std::int64_t>(fields, at.child("signCount")));
          if (signCount) credential.signCount = static_cast<std::uint32_t>(*signCount);
          return credential;
        }));
  }
  std::optional<bool> flag;
  VONDREL_READ_INTO(flag, optional<bool>(root, path.child("userVerified")));
  script.verifiesUser = flag.value_or(false);
  VONDREL_READ_INTO(flag, optional<bool>(root, path.child("waitForCancel")));
  script.waitForCancel = flag.value_or(false);
  std::optional<Object> error;
  const Path errorPath = path.child("error");
  VONDREL_READ_INTO(error, optional<Object>(root, errorPath));
  if (error) {
    PasskeyError& scripted = script.error.emplace();
    std::optional<std::int64_t> code;
    VONDREL_READ_INTO(code, optional<std::int64_t>(*error, errorPath.child("code")));
    if (code) scripted.code = *code;
    VONDREL_READ_INTO(text, optional<std::string>(*error, errorPath.child("description")));
    scripted.description = text.value_or("");
  }
  return backend;
}

}  // namespace

std::expected<TestBackend, std::string> readTestBackend(const std::filesystem::path& file) {
  auto content = files::readFile(file);
  if (!content) return std::unexpected("cannot read " + file.string());
  simdjson::dom::parser parser;
  const auto root = json::parseObject(parser, *content);
  if (!root) return std::unexpected(file.string() + " is not a JSON object");
  auto backend = readBackend(*root);
  if (!backend) return std::unexpected(file.string() + ": " + backend.error().describe());
  return std::move(*backend);
}

}  // namespace vondrel::platform::testing
