// The test build's backend: identity, credentials and scripted outcomes come from the JSON file
// named by VONDREL_TEST_BACKEND, read at every request. Without "keys" in it, requests go to the
// scripted software authenticator; with "keys", to the libfido2 provider with software CTAP2 keys
// attached in place of hardware:
//   "keys"           [{"name": "...", "pin": "...", "pinRetries": N, "pinProtocols": [2, 1], "alwaysUv": BOOL,
//                      "touchAfterMs": N, "neverTouched": BOOL,
//                      "credentials": [{"id", "rpId", "privateKey", "userHandle", "credProtect"}]}]
//                    A key is made the first time its name is seen and lives as long as the
//                    process (PIN retries and all); its touch is set afresh at every read.
//   "touchTimeoutMs", "pinTimeoutMs"  the provider's timeouts, read when the first keys appear
//   "pinentry"       the pinentry program (default: "pinentry" on PATH), read at each question
// The file is read with a header-only JSON library on purpose (see the access-lock addon's).
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <mutex>

#include "backend.h"
#include "common/base64url.h"
#include "common/files.h"
#include "platform/testing/software_authenticator.h"
#include "platform/testing/software_ctap2_key.h"

namespace vondrel::passkey {
namespace {

using nlohmann::json;
using platform::testing::SoftwareCtap2Key;

std::expected<platform::testing::TestBackend, std::string> readBackendFile() {
  const char* path = std::getenv("VONDREL_TEST_BACKEND");
  if (path == nullptr || *path == '\0') return std::unexpected(std::string("VONDREL_TEST_BACKEND is not set"));
  return platform::testing::readTestBackend(path);
}

json readJson() {
  const char* path = std::getenv("VONDREL_TEST_BACKEND");
  if (path == nullptr || *path == '\0') return json();
  auto text = files::readFile(path);
  if (!text) return json();
  return json::parse(*text, nullptr, /*allow_exceptions=*/false);
}

// The software keys of this process, by name. Never destroyed: a provider thread of an
// environment that is still shutting down at exit may reach them.
std::mutex keysMutex;
std::map<std::string, std::unique_ptr<SoftwareCtap2Key>>& softwareKeys() {
  static auto* keys = new std::map<std::string, std::unique_ptr<SoftwareCtap2Key>>;
  return *keys;
}

std::vector<SoftwareCtap2Key*> keysOf(const json& root) {
  std::vector<SoftwareCtap2Key*> attached;
  const auto list = root.find("keys");
  if (list == root.end() || !list->is_array()) return attached;
  std::lock_guard lock(keysMutex);
  for (const json& fields : *list) {
    if (!fields.is_object() || !fields.contains("name") || !fields["name"].is_string()) continue;
    const std::string name = fields["name"].get<std::string>();
    auto& key = softwareKeys()[name];
    if (!key) {
      platform::testing::SoftwareKeySetup setup;
      setup.name = name;
      if (fields.contains("pin") && fields["pin"].is_string()) setup.pin = fields["pin"].get<std::string>();
      setup.pinRetries = fields.value("pinRetries", 8);
      setup.alwaysUv = fields.value("alwaysUv", false);
      if (fields.contains("pinProtocols")) setup.pinProtocols = fields["pinProtocols"].get<std::vector<int>>();
      for (const json& c : fields.value("credentials", json::array())) {
        platform::testing::SoftwareKeyCredential credential;
        credential.id = base64url::decode(c.value("id", "")).value_or(platform::Bytes{});
        credential.relyingPartyId = c.value("rpId", "");
        credential.privateKeyPem = c.value("privateKey", "");
        credential.userHandle = base64url::decode(c.value("userHandle", "")).value_or(platform::Bytes{});
        credential.credProtect = c.value("credProtect", 1);
        setup.credentials.push_back(std::move(credential));
      }
      key = std::make_unique<SoftwareCtap2Key>(std::move(setup));
    }
    key->setTouch(std::chrono::milliseconds(fields.value("touchAfterMs", 0)), fields.value("neverTouched", false));
    attached.push_back(key.get());
  }
  return attached;
}

// pinentry as the backend file names it at the time of each question.
class FilePinentryPrompt final : public platform::PinPrompt {
 public:
  std::expected<SecretBytes, platform::PinPromptFailure> ask(const platform::PinQuery& query,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             std::stop_token stop) override {
    const json root = readJson();
    const std::string program = root.is_object() ? root.value("pinentry", std::string("pinentry")) : "pinentry";
    return platform::createPinentryPrompt(program)->ask(query, deadline, stop);
  }
};

// Sends each request to the provider the backend file asks for.
class TestingProvider final : public platform::PasskeyProvider {
 public:
  void getAssertion(platform::AssertionRequest request, Completion completion) override {
    const json root = readJson();
    if (root.is_object() && root.contains("keys")) {
      fido2(root).getAssertion(std::move(request), std::move(completion));
    } else {
      scripted_.getAssertion(std::move(request), std::move(completion));
    }
  }

  void cancelAll() override {
    scripted_.cancelAll();
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (fido2_) fido2_->cancelAll();
  }

 private:
  platform::PasskeyProvider& fido2(const json& root) {
    std::lock_guard lock(mutex_);
    if (!fido2_) {
      fido2_ = platform::testing::createProviderWithSoftwareKeys(
          [] { return keysOf(readJson()); }, std::chrono::milliseconds(root.value("touchTimeoutMs", 30'000)),
          std::chrono::milliseconds(root.value("pinTimeoutMs", 60'000)), std::make_shared<FilePinentryPrompt>());
      if (stopped_) fido2_->cancelAll();
    }
    return *fido2_;
  }

  platform::testing::SoftwareAuthenticator scripted_{
      []() -> std::expected<platform::testing::SoftwareAuthenticatorScript, platform::PasskeyError> {
        auto backend = readBackendFile();
        if (!backend) return std::unexpected(platform::PasskeyError{platform::passkey_error::failed, backend.error(), {}});
        return backend->authenticator;
      }};
  std::mutex mutex_;
  std::unique_ptr<platform::PasskeyProvider> fido2_;
  bool stopped_ = false;
};

class TestingBackend final : public Backend {
 public:
  const Configuration& configuration() const override { return configuration_; }

  platform::AppIdentity identity() override {
    auto backend = readBackendFile();
    return backend ? backend->identity : platform::AppIdentity{};
  }

  platform::PasskeyProvider& provider() override { return provider_; }

 private:
  Configuration configuration_ = compiledConfiguration();
  TestingProvider provider_;
};

}  // namespace

std::unique_ptr<Backend> Backend::create() { return std::make_unique<TestingBackend>(); }

}  // namespace vondrel::passkey
