// The libfido2 provider with the way it reaches its security key passed in, so that a test can
// put a key of its own (one that speaks CTAP2 through libfido2's transport functions) in place
// of the attached hardware.
#pragma once

#include <fido.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/passkey_provider.h"

namespace vondrel::platform {

// Opens `device` (fresh from fido_dev_new) on the key a request goes to, giving fido_dev_open's
// status, or nothing when no key is attached.
using Fido2DeviceOpener = std::function<std::optional<int>(fido_dev_t* device)>;

std::unique_ptr<PasskeyProvider> createFido2PasskeyProvider(Fido2DeviceOpener open);

}  // namespace vondrel::platform
