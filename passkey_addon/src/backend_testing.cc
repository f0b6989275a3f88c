// The test build's backend: identity, credentials and scripted outcomes come from the JSON file
// named by VONDREL_TEST_BACKEND, read at every request.
#include <cstdlib>

#include "backend.h"
#include "platform/testing/software_authenticator.h"

namespace vondrel::passkey {
namespace {

std::expected<platform::testing::TestBackend, std::string> readBackendFile() {
  const char* path = std::getenv("VONDREL_TEST_BACKEND");
  if (path == nullptr || *path == '\0') return std::unexpected(std::string("VONDREL_TEST_BACKEND is not set"));
  return platform::testing::readTestBackend(path);
}

class TestingBackend final : public Backend {
 public:
  const Configuration& configuration() const override { return configuration_; }

  platform::AppIdentity identity() override {
    auto backend = readBackendFile();
    return backend ? backend->identity : platform::AppIdentity{};
  }

  platform::PasskeyProvider& provider() override { return authenticator_; }

 private:
  Configuration configuration_ = compiledConfiguration();
  platform::testing::SoftwareAuthenticator authenticator_{
      []() -> std::expected<platform::testing::SoftwareAuthenticatorScript, platform::PasskeyError> {
        auto backend = readBackendFile();
        if (!backend) return std::unexpected(platform::PasskeyError{platform::passkey_error::failed, backend.error()});
        return backend->authenticator;
      }};
};

}  // namespace

std::unique_ptr<Backend> Backend::create() { return std::make_unique<TestingBackend>(); }

}  // namespace vondrel::passkey
