// The polkit owner authenticator, with the parts its tests reach.
#pragma once

#include <polkit/polkit.h>

#include <memory>
#include <string>

#include "platform/owner_authenticator.h"

namespace vondrel::platform {

// The action the application unlocks with; its policy file ships beside this backend.
inline constexpr char unlockActionId[] = "com.vondrel.notes.unlock";

// An authenticator that checks `actionId` for this process, user interaction allowed. It runs
// every polkit call on a GLib main context of its own, iterated by a thread it owns.
std::unique_ptr<OwnerAuthenticator> makePolkitOwnerAuthenticator(std::string actionId);

// How a finished polkit check maps onto an outcome: `result` when the authority answered, else
// `error`; `cancelledHere` when this process cancelled the check.
OwnerAuthenticationOutcome outcomeOfPolkitCheck(PolkitAuthorizationResult* result, const GError* error,
                                                bool cancelledHere);

}  // namespace vondrel::platform
