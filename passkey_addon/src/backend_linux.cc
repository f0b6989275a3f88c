// The shipped addon's backend: the first FIDO2 security key, and the Flatpak sandbox's record of
// the application.
#include "backend.h"

namespace vondrel::passkey {
namespace {

class LinuxBackend final : public Backend {
 public:
  const Konfiguration& konfiguration() const override { return konfiguration_; }

  platform::AppIdentity identity() override {
    platform::AppSigning signing;
    signing.associatedDomain = konfiguration_.domain;
    signing.teamIdentifier = konfiguration_.teamIdentifier;
    if (unsandboxedIdentity() && !konfiguration_.permittedApplications.empty()) {
      signing.unsandboxedBundleIdentifier = konfiguration_.permittedApplications.front();
    }
    return platform::linuxAppIdentity(signing);
  }

  platform::PasskeyProvider& provider() override { return *provider_; }

 private:
  Konfiguration konfiguration_ = kompilierteKonfiguration();
  std::unique_ptr<platform::PasskeyProvider> provider_ = platform::createFido2PasskeyProvider();
};

}  // namespace

std::unique_ptr<Backend> Backend::create() { return std::make_unique<LinuxBackend>(); }

}  // namespace vondrel::passkey
