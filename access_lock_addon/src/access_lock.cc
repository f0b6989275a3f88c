#include "access_lock.h"

namespace vondrel::access_lock {
namespace {

constexpr char nichtVerfuegbarText[] = "Systemauthentifizierung ist nicht verfügbar.";
constexpr char fehlgeschlagenText[] = "Systemauthentifizierung ist fehlgeschlagen.";

Ergebnis fehler(std::string code, bool cancelled, const std::string& text, const char* fallback) {
  Ergebnis ergebnis;
  ergebnis.cancelled = cancelled;
  ergebnis.code = std::move(code);
  ergebnis.message = text.empty() ? fallback : text;
  return ergebnis;
}

}  // namespace

Ergebnis ergebnisNichtVerfuegbar(const std::string& text) {
  return fehler("LOCAL_AUTH_UNAVAILABLE", false, text, nichtVerfuegbarText);
}

Ergebnis ergebnisAusAntwort(const platform::OwnerAuthenticationOutcome& outcome) {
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
      return ergebnisNichtVerfuegbar(text);
    case Kind::failed:
      break;
  }
  if (outcome.error) {
    const std::int32_t code = outcome.error->code;
    if (code == codes::userCancel || code == codes::appCancel || code == codes::systemCancel) {
      return fehler("LOCAL_AUTH_CANCELLED", true, text, fehlgeschlagenText);
    }
  }
  return fehler("LOCAL_AUTH_FAILED", false, text, fehlgeschlagenText);
}

}  // namespace vondrel::access_lock
