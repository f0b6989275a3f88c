// The platform's passkey provider: signs WebAuthn assertions for a relying party.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pin_prompt.h"

namespace vondrel::platform {

using Bytes = std::vector<std::uint8_t>;

enum class UserVerification { required, preferred, discouraged };

struct AssertionRequest {
  std::string relyingPartyId;
  Bytes challenge;                          // the raw challenge bytes
  std::vector<Bytes> allowedCredentialIds;  // in the caller's order; empty allows any credential
  UserVerification userVerification = UserVerification::preferred;
  // Asks for a key's PIN; null, or a prompt that declines, leaves it to the provider's own.
  std::shared_ptr<PinPrompt> pinPrompt;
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
// A security key's PIN, which the platform's own sheet handles where there is one.
inline constexpr std::int64_t pinInvalid = 2001;      // a wrong PIN, then the prompt was cancelled
inline constexpr std::int64_t pinBlocked = 2002;      // no PIN retries left
inline constexpr std::int64_t pinAuthBlocked = 2003;  // three wrong PINs in a row: reinsert the key
inline constexpr std::int64_t pinNotSet = 2004;       // the key requires verification and has no PIN
}  // namespace passkey_error

struct PasskeyError {
  std::int64_t code = passkey_error::failed;
  std::string description;  // a text for the user, or "" when the platform gives none
  std::optional<int> retriesLeft;  // PIN retries the key reports, for pinInvalid
};

// How long a request waits for a touch of a key, and for an answer to one PIN prompt. Either
// ends the request as cancelled.
inline constexpr std::chrono::milliseconds touchTimeout{30'000};
inline constexpr std::chrono::milliseconds pinTimeout{60'000};

class PasskeyProvider {
 public:
  using Answer = std::expected<Assertion, PasskeyError>;
  using Completion = std::move_only_function<void(Answer)>;

  virtual ~PasskeyProvider() = default;

  // Starts asking the user's authenticator for an assertion and returns at once. `completion`
  // runs exactly once, on a thread of the provider's, with the answer (a touch, a timeout, an
  // error or cancelAll()). Any number of requests may run at once. Safe from any thread.
  virtual void getAssertion(AssertionRequest request, Completion completion) = 0;

  // Ends every request in progress as cancelled as soon as the authenticators allow, waits until
  // their completions have returned and joins the provider's threads; requests started later are
  // answered cancelled at once. Call it from outside a completion.
  virtual void cancelAll() = 0;
};

// The client data JSON that the Linux providers sign over: type "webauthn.get", the challenge
// bytes as base64url, the origin "https://" followed by the relying party id, and crossOrigin
// false, serialised the way browsers do (no whitespace, members in that order).
std::string webauthnClientDataJson(std::string_view relyingPartyId, std::span<const std::uint8_t> challenge);

// The Linux provider: FIDO2 security keys through libfido2. Every attached key that no other
// request holds is asked for a touch at once; the first one touched serves the request and the
// others are let go (a key that is the only one attached is used without that extra touch). The device list is read
// again every 250 ms, so a key plugged in while a request waits is picked up. With verification
// preferred, a key with built-in verification uses it; a key with a PIN and none built in is
// asked for its PIN first (the request's prompt, else pinentry), again after a wrong one, so that
// the key reports the user verified; a key without a PIN goes on unverified. No key attached until
// the touch timeout, or a key without a credential for the relying party, is notHandled; a touch
// or PIN prompt that timed out, a request the user declined on the key or cancelled is
// cancelled; the PIN outcomes are the pin* codes; every other libfido2 error is failed, without
// a description.
std::unique_ptr<PasskeyProvider> createFido2PasskeyProvider();

}  // namespace vondrel::platform
