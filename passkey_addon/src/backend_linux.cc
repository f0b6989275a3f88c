// The shipped addon's backend: the first FIDO2 security key, and the Flatpak sandbox's record of
// the application.
#include "backend.h"

namespace vondrel::passkey {
namespace {

class LinuxBackend final : public Backend {
 public:
  const Configuration& configuration() const override { return configuration_; }

  platform::AppIdentity identity() override {
    platform::AppSigning signing;
    signing.associatedDomain = configuration_.domain;
    signing.teamIdentifier = configuration_.teamIdentifier;
    if (unsandboxedIdentity() && !configuration_.permittedApplications.empty()) {
      signing.unsandboxedBundleIdentifier = configuration_.permittedApplications.front();
    }
    return platform::linuxAppIdentity(signing);
  }

  platform::PasskeyProvider& provider() override { return *provider_; }

 private:
  Configuration configuration_ = compiledConfiguration();
  std::unique_ptr<platform::PasskeyProvider> provider_ = platform::createFido2PasskeyProvider();
};

}  // namespace

std::unique_ptr<Backend> Backend::create() { return std::make_unique<LinuxBackend>(); }

}  // namespace vondrel::passkey
