// The libfido2 provider with the way it finds its security keys passed in, so that a test can
// attach keys of its own (keys that speak CTAP2 through libfido2's transport functions) in place
// of the attached hardware, and with its timeouts and PIN prompt passed in.
#pragma once

#include <fido.h>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/passkey_provider.h"

namespace vondrel::platform {

// Lists the attached keys into `list`, which has room for `capacity` entries, and sets `found`:
// the contract of fido_dev_info_manifest. Each entry is opened with fido_dev_new_with_info, so
// an entry made with fido_dev_info_set carries its own I/O and transport functions.
using Fido2DeviceList = std::function<int(fido_dev_info_t* list, std::size_t capacity, std::size_t* found)>;

struct Fido2Options {
  Fido2DeviceList list = fido_dev_info_manifest;
  std::shared_ptr<PinPrompt> pinPrompt;  // null: pinentry from PATH
  std::chrono::milliseconds touchTimeout = platform::touchTimeout;
  std::chrono::milliseconds pinTimeout = platform::pinTimeout;
  std::chrono::milliseconds pollInterval{250};
};

std::unique_ptr<PasskeyProvider> createFido2PasskeyProvider(Fido2Options options);

}  // namespace vondrel::platform
