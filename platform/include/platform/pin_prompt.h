// Asking the user for a security key's PIN.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/secret_bytes.h"

namespace vondrel::platform {

struct PinQuery {
  std::string relyingPartyId;
  std::optional<int> retriesLeft;  // what the key reports, when it does
  bool afterWrongPin = false;      // the key has just refused the PIN given before
};

enum class PinPromptFailure {
  cancelled,    // the user cancelled, the deadline passed or the request was stopped
  unavailable,  // there is no way to ask (no prompt program, no display)
  declined,     // this prompt does not serve the request: ask the default one instead
};

class PinPrompt {
 public:
  virtual ~PinPrompt() = default;

  // Asks once and blocks until the user answers, `deadline` passes or `stop` is requested. The PIN
  // comes back in secret memory, never empty; it is never logged or written anywhere.
  // Safe to call from several threads at once.
  virtual std::expected<SecretBytes, PinPromptFailure> ask(const PinQuery& query,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           std::stop_token stop) = 0;
};

// GnuPG's pinentry, spoken to through the Assuan protocol: `program` (found on PATH unless it
// holds a slash) is started for each question, with German texts naming the relying party and
// the retries left. A program that cannot be started, or whose greeting does not arrive, is
// unavailable; one that stops answering is killed at the deadline, and it never outlives the
// thread that asks. It gets no descriptor but its standard streams.
std::unique_ptr<PinPrompt> createPinentryPrompt(std::string program = "pinentry");

}  // namespace vondrel::platform
