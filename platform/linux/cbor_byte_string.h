// The authenticator data that libfido2 hands out wrapped in a CBOR byte string, unwrapped
// without a CBOR library: libcbor changes its soname between releases, and one header is all
// there is to read.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/passkey_provider.h"

namespace vondrel::platform {

// The contents of a definite-length CBOR byte string, or nothing when the `size` bytes at
// `cbor` are not exactly one such string.
std::optional<Bytes> cborByteString(const unsigned char* cbor, std::size_t size);

}  // namespace vondrel::platform
