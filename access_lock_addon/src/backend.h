// What one Node.js environment's requests reach: the owner authenticator. The shipped addon and
// its test build link different definitions of Backend::create().
#pragma once

#include <memory>

#include "platform/owner_authenticator.h"

namespace vondrel::access_lock {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual platform::OwnerAuthenticator& authenticator() = 0;

  static std::unique_ptr<Backend> create();
};

}  // namespace vondrel::access_lock
