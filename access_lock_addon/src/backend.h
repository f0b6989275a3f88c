// The owner authenticator one Node.js environment's requests reach. The shipped addon and its
// test build link different definitions.
#pragma once

#include <memory>

#include "platform/owner_authenticator.h"

namespace vondrel::access_lock {

std::unique_ptr<platform::OwnerAuthenticator> createAuthenticator();

}  // namespace vondrel::access_lock
