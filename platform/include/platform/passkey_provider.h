// The platform's passkey provider: signs WebAuthn assertions for a relying party.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vondrel::platform {

using Bytes = std::vector<std::uint8_t>;

enum class UserVerification { required, preferred, discouraged };

struct AssertionRequest {
  std::string relyingPartyId;
  Bytes challenge;                          // the raw challenge bytes
  std::vector<Bytes> allowedCredentialIds;  // in the caller's order; empty allows any credential
  UserVerification userVerification = UserVerification::preferred;
};

// A WebAuthn assertion response, as raw bytes.
struct Assertion {
  Bytes credentialId;
  Bytes clientDataJSON;
  Bytes authenticatorData;
  Bytes signature;  // ES256: a DER-encoded ECDSA signature
  Bytes userHandle;  // empty when the credential has none
};

// The platform's error codes that callers tell apart; any other code is a failure of its own.
namespace passkey_error {
inline constexpr std::int64_t cancelled = 1001;       // the user cancelled, or let the request time out
inline constexpr std::int64_t failed = 1004;          // any other failure
inline constexpr std::int64_t notHandled = 1003;      // no authenticator, or none with a credential for the relying party
inline constexpr std::int64_t notInteractive = 1005;  // the request needs an interaction that is not possible
}  // namespace passkey_error

struct PasskeyError {
  std::int64_t code = passkey_error::failed;
  std::string description;  // a text for the user, or "" when the platform gives none
};

class PasskeyProvider {
 public:
  virtual ~PasskeyProvider() = default;

  // Asks the user's authenticator for an assertion and blocks until there is an answer (a touch,
  // a timeout, an error or cancel()). Call it from one thread at a time.
  virtual std::expected<Assertion, PasskeyError> getAssertion(const AssertionRequest& request) = 0;

  // Ends the getAssertion() in progress, if any, as soon as the authenticator allows; does
  // nothing when none runs. Safe to call from any thread, while getAssertion() runs.
  virtual void cancel() = 0;
};

// The client data JSON that the Linux providers sign over: type "webauthn.get", the challenge
// bytes as base64url, the origin "https://" followed by the relying party id, and crossOrigin
// false, serialised the way browsers do (no whitespace, members in that order).
std::string webauthnClientDataJson(std::string_view relyingPartyId, std::span<const std::uint8_t> challenge);

// The Linux provider: the first FIDO2 security key attached, through libfido2, asked for user
// presence and, when preferred, for the key's built-in user verification if it has one. No key
// attached, or a key without a credential for the relying party, is notHandled; a touch that
// timed out, a request the user declined on the key or one cancelled while the key waited is
// cancelled; every other libfido2 error is failed, without a description.
std::unique_ptr<PasskeyProvider> createFido2PasskeyProvider();

}  // namespace vondrel::platform
