// The access-lock addon's result record and how an owner-authentication outcome becomes one.
#pragma once

#include <cstddef>
#include <string>

#include "platform/owner_authenticator.h"

namespace vondrel::access_lock {

// The outcome of one authentication, made off the JavaScript thread and consumed on it.
struct Ergebnis {
  bool ok = false;
  bool cancelled = false;
  std::string code;     // empty on success
  std::string message;  // empty on success
};

inline constexpr std::size_t maxReasonBytes = 300;

// When the policy cannot be evaluated: `text` is the platform's reason, or empty.
Ergebnis unavailableResult(const std::string& text);

// The result of a finished check.
Ergebnis resultOfOutcome(const platform::OwnerAuthenticationOutcome& outcome);

}  // namespace vondrel::access_lock
