/*
 * Turns the outcome of an owner authentication into the record that is delivered to JavaScript.
 * Success sets only `ok`, while the failed and unavailable kinds become a code with a message.
 * Both of these go through one builder, which prefers the platform's text and uses a German
 * sentence when that text is empty.
 */
#include "access_lock.h"

namespace vondrel::access_lock {
namespace {

constexpr char unavailableText[] = "Systemauthentifizierung ist nicht verfügbar.";
constexpr char failedText[] = "Systemauthentifizierung ist fehlgeschlagen.";

Ergebnis failure(std::string code, bool cancelled, const std::string& text, const char* fallback) {
  Ergebnis ergebnis;
  ergebnis.cancelled = cancelled;
  ergebnis.code = std::move(code);
  ergebnis.message = text.empty() ? fallback : text;
  return ergebnis;
}

}  // namespace

Ergebnis unavailableResult(const std::string& text) {
  return failure("LOCAL_AUTH_UNAVAILABLE", false, text, unavailableText);
}

Ergebnis resultOfOutcome(const platform::OwnerAuthenticationOutcome& outcome) {
  using Kind = platform::OwnerAuthenticationOutcome::Kind;
  namespace codes = platform::owner_authentication_error;
  const std::string text = outcome.error ? outcome.error->description : std::string();
  switch (outcome.kind) {
    case Kind::success: {
      Ergebnis ergebnis;
      ergebnis.ok = true;
      return ergebnis;
    }
    case Kind::unavailable:
      return unavailableResult(text);
    case Kind::failed:
      break;
  }
  if (outcome.error) {
    const std::int32_t code = outcome.error->code;
    // Only these three codes set `cancelled`; a failed outcome with another code, or with no error
    // at all, ends as LOCAL_AUTH_FAILED below.
    if (code == codes::userCancel || code == codes::appCancel || code == codes::systemCancel) {
      return failure("LOCAL_AUTH_CANCELLED", true, text, failedText);
    }
  }
  return failure("LOCAL_AUTH_FAILED", false, text, failedText);
}

}  // namespace vondrel::access_lock
