// The shipped addon's backend: polkit.
#include "backend.h"

namespace vondrel::access_lock {
namespace {

class LinuxBackend final : public Backend {
 public:
  platform::OwnerAuthenticator& authenticator() override { return *authenticator_; }

 private:
  // Owned here, so the reference that authenticator() hands out is valid only until the backend is
  // destroyed, which AccessLockAddon::stop() does last.
  std::unique_ptr<platform::OwnerAuthenticator> authenticator_ = platform::OwnerAuthenticator::platformDefault();
};

}  // namespace

std::unique_ptr<Backend> Backend::create() { return std::make_unique<LinuxBackend>(); }

}  // namespace vondrel::access_lock
