// Owner authentication: the system asks the user at the screen to prove they own the account
// (their password, a fingerprint), so an application can lock itself behind that proof.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vondrel::platform {

// Error codes of a failed check, as callers test them by value.
namespace owner_authentication_error {
inline constexpr std::int32_t authenticationFailed = -1;  // any failure without a code of its own
inline constexpr std::int32_t userCancel = -2;            // the user dismissed the prompt
inline constexpr std::int32_t systemCancel = -4;          // the system ended the check, e.g. its service vanished
inline constexpr std::int32_t appCancel = -9;             // this process cancelled the check (cancelAll)
}  // namespace owner_authentication_error

struct OwnerAuthenticationError {
  std::int32_t code = owner_authentication_error::authenticationFailed;
  std::string description;  // the platform's text for the user, or empty when it has none
};

// How one check ended.
struct OwnerAuthenticationOutcome {
  enum class Kind : std::uint8_t {
    success,      // the user authenticated
    failed,       // not authenticated: `error` says why, or is empty when the platform gave no error
    unavailable,  // the check cannot be made here (no authentication service, nobody to ask); no
                  // prompt was shown; `error` may carry the platform's text
  };
  Kind kind = Kind::failed;
  std::optional<OwnerAuthenticationError> error;
};

class OwnerAuthenticator {
 public:
  using Completion = std::function<void(OwnerAuthenticationOutcome)>;

  virtual ~OwnerAuthenticator() = default;

  // Whether the owner-authentication policy can be evaluated for this process now, without
  // showing anything: nothing when it can, else the platform's text for why not (empty when it
  // has none). Blocks the calling thread while it asks the system. Any thread.
  virtual std::expected<void, std::string> canEvaluate() = 0;

  // Starts one check with `reason`, the text the prompt should show where the platform lets the
  // application supply one, and returns at once. `completion` is called exactly once, on a thread
  // the authenticator owns, never from inside this call (it may run before this call returns to
  // a caller on another thread); completions of one authenticator never run at the same time.
  // Checks may overlap, each with its own completion. An outcome of kind unavailable can still
  // come here when the system is found unable only once the check runs (nobody to ask the user).
  // Any thread.
  virtual void evaluate(std::string reason, Completion completion) = 0;

  // Cancels every check started so far that has not completed: each completes soon after with
  // kind failed and code appCancel (or with its real outcome if that was already on its way).
  // Returns without waiting for those completions. Any thread, also from inside a completion.
  virtual void cancelAll() = 0;

  // The platform's authenticator, a new one per call; destroying it cancels its open checks and
  // waits for their completions, so no completion runs after the destructor returns (destroy it
  // from any thread but the one its completions run on). Linux: polkit, the action
  // "com.vondrel.notes.unlock" for this process with user interaction allowed; the reason is not
  // shown (polkit shows the action's own message) and a process running as root passes without
  // a prompt. Defined by the library vondrel_platform_polkit.
  static std::unique_ptr<OwnerAuthenticator> platformDefault();
};

}  // namespace vondrel::platform
