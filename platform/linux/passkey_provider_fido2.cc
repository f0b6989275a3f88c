#include <fido.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "cbor_byte_string.h"
#include "passkey_provider_fido2.h"
#include "platform/passkey_provider.h"

namespace vondrel::platform {

std::optional<Bytes> cborByteString(const unsigned char* cbor, std::size_t size) {
  // One item of major type 2 (byte string) with a definite length: the length is in the low five
  // bits of the first byte (0-23), or in the 1, 2, 4 or 8 bytes after it (24-27), big-endian.
  if (cbor == nullptr || size == 0 || (cbor[0] >> 5) != 2) return std::nullopt;
  const unsigned info = cbor[0] & 0x1f;
  std::size_t header = 1;
  std::uint64_t length = info;
  if (info >= 24) {
    if (info > 27) return std::nullopt;  // 28-30 are reserved, 31 is an indefinite length
    const std::size_t bytes = std::size_t{1} << (info - 24);
    if (size < 1 + bytes) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | cbor[1 + i];
    header += bytes;
  }
  if (length != size - header) return std::nullopt;
  return Bytes(cbor + header, cbor + size);
}

namespace {

struct DeviceInfoDeleter {
  std::size_t count;
  void operator()(fido_dev_info_t* list) const {
    fido_dev_info_free(&list, count);
  }
};
struct AssertDeleter {
  void operator()(fido_assert_t* request) const { fido_assert_free(&request); }
};

constexpr std::size_t maxDevices = 64;

PasskeyError errorOf(int fidoStatus) {
  switch (fidoStatus) {
    case FIDO_ERR_NO_CREDENTIALS:
      return {passkey_error::notHandled, {}};
    case FIDO_ERR_ACTION_TIMEOUT:
    case FIDO_ERR_USER_ACTION_TIMEOUT:
    case FIDO_ERR_OPERATION_DENIED:  // the user declined on the key
    case FIDO_ERR_KEEPALIVE_CANCEL:  // the request was cancelled while the key waited
      return {passkey_error::cancelled, {}};
    default:
      return {passkey_error::failed, {}};
  }
}

Bytes copyOf(const unsigned char* data, std::size_t size) {
  return data == nullptr ? Bytes{} : Bytes(data, data + size);
}

// The path of the first key libfido2 finds attached.
std::optional<std::string> firstDevicePath() {
  std::unique_ptr<fido_dev_info_t, DeviceInfoDeleter> list(fido_dev_info_new(maxDevices), {maxDevices});
  std::size_t found = 0;
  if (!list || fido_dev_info_manifest(list.get(), maxDevices, &found) != FIDO_OK || found == 0) return std::nullopt;
  const char* path = fido_dev_info_path(fido_dev_info_ptr(list.get(), 0));
  if (path == nullptr) return std::nullopt;
  return std::string(path);
}

class Fido2Provider final : public PasskeyProvider {
 public:
  explicit Fido2Provider(Fido2DeviceOpener open) : open_(std::move(open)) { fido_init(0); }

  std::expected<Assertion, PasskeyError> getAssertion(const AssertionRequest& request) override {
    fido_dev_t* device = fido_dev_new();
    if (device == nullptr) return std::unexpected(PasskeyError{});
    const std::optional<int> opened = open_(device);
    if (!opened || *opened != FIDO_OK) {
      fido_dev_free(&device);
      return std::unexpected(opened ? errorOf(*opened) : PasskeyError{passkey_error::notHandled, {}});
    }
    {
      std::lock_guard lock(mutex_);
      inFlight_ = device;
    }
    auto result = assertWith(device, request);
    {
      std::lock_guard lock(mutex_);
      inFlight_ = nullptr;
    }
    fido_dev_close(device);
    fido_dev_free(&device);
    return result;
  }

  void cancel() override {
    std::lock_guard lock(mutex_);
    if (inFlight_ != nullptr) fido_dev_cancel(inFlight_);
  }

 private:
  static std::expected<Assertion, PasskeyError> assertWith(fido_dev_t* device, const AssertionRequest& request) {
    std::unique_ptr<fido_assert_t, AssertDeleter> fidoAssert(fido_assert_new());
    if (!fidoAssert) return std::unexpected(PasskeyError{});
    const std::string clientData = webauthnClientDataJson(request.relyingPartyId, request.challenge);

    fido_opt_t verification = FIDO_OPT_OMIT;
    if (request.userVerification == UserVerification::required ||
        (request.userVerification == UserVerification::preferred && fido_dev_has_uv(device))) {
      verification = FIDO_OPT_TRUE;
    }
    int status = fido_assert_set_rp(fidoAssert.get(), request.relyingPartyId.c_str());
    if (status == FIDO_OK) {
      status = fido_assert_set_clientdata(fidoAssert.get(), reinterpret_cast<const unsigned char*>(clientData.data()),
                                          clientData.size());
    }
    for (const Bytes& id : request.allowedCredentialIds) {
      if (status == FIDO_OK) status = fido_assert_allow_cred(fidoAssert.get(), id.data(), id.size());
    }
    if (status == FIDO_OK) status = fido_assert_set_up(fidoAssert.get(), FIDO_OPT_TRUE);
    if (status == FIDO_OK) status = fido_assert_set_uv(fidoAssert.get(), verification);
    if (status == FIDO_OK) status = fido_dev_get_assert(device, fidoAssert.get(), nullptr);
    if (status != FIDO_OK) return std::unexpected(errorOf(status));
    if (fido_assert_count(fidoAssert.get()) == 0) return std::unexpected(PasskeyError{});

    // libfido2 hands out the authenticator data wrapped as a CBOR byte string.
    auto authenticatorData = cborByteString(fido_assert_authdata_ptr(fidoAssert.get(), 0), fido_assert_authdata_len(fidoAssert.get(), 0));
    if (!authenticatorData) return std::unexpected(PasskeyError{});

    Assertion assertion;
    assertion.credentialId = copyOf(fido_assert_id_ptr(fidoAssert.get(), 0), fido_assert_id_len(fidoAssert.get(), 0));
    // A key may leave out the credential when the request allowed exactly one.
    if (assertion.credentialId.empty() && request.allowedCredentialIds.size() == 1) {
      assertion.credentialId = request.allowedCredentialIds.front();
    }
    assertion.clientDataJSON.assign(clientData.begin(), clientData.end());
    assertion.authenticatorData = std::move(*authenticatorData);
    assertion.signature = copyOf(fido_assert_sig_ptr(fidoAssert.get(), 0), fido_assert_sig_len(fidoAssert.get(), 0));
    assertion.userHandle = copyOf(fido_assert_user_id_ptr(fidoAssert.get(), 0), fido_assert_user_id_len(fidoAssert.get(), 0));
    return assertion;
  }

  Fido2DeviceOpener open_;
  std::mutex mutex_;
  fido_dev_t* inFlight_ = nullptr;  // the device of the getAssertion() in progress

};

}  // namespace

std::unique_ptr<PasskeyProvider> createFido2PasskeyProvider(Fido2DeviceOpener open) {
  return std::make_unique<Fido2Provider>(std::move(open));
}

std::unique_ptr<PasskeyProvider> createFido2PasskeyProvider() {
  return createFido2PasskeyProvider([](fido_dev_t* device) -> std::optional<int> {
    const auto path = firstDevicePath();
    if (!path) return std::nullopt;
    return fido_dev_open(device, path->c_str());
  });
}

}  // namespace vondrel::platform
