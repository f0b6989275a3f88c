// The shipped addon's authenticator: polkit.
#include "backend.h"

namespace vondrel::access_lock {

std::unique_ptr<platform::OwnerAuthenticator> createAuthenticator() {
  return platform::OwnerAuthenticator::platformDefault();
}

}  // namespace vondrel::access_lock
