// What one Node.js environment's requests reach: the build's configuration, the running
// application's identity and the passkey provider. The shipped addon and its test build link
// different definitions of Backend::create().
#pragma once

#include <memory>

#include "passkey_addon/passkey.h"

namespace vondrel::passkey {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const Configuration& configuration() const = 0;
  // Read afresh for every request, on the main queue.
  virtual platform::AppIdentity identity() = 0;
  virtual platform::PasskeyProvider& provider() = 0;

  static std::unique_ptr<Backend> create();
};

// The configuration compiled into this build.
Configuration compiledConfiguration();
// Whether an unsandboxed process takes the first permitted application as its identity.
bool unsandboxedIdentity();

}  // namespace vondrel::passkey
