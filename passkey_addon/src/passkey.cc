/*
 * Decides whether a captured request may reach the provider, and puts the provider's answer into
 * the record that goes back to JavaScript. checkRequest runs first and yields either the
 * provider's request or a finished failure record; resultOfAssertion or resultOfError runs later,
 * on whatever the provider answered. Binary values are raw bytes on the provider's side and
 * base64url text on the JavaScript side, so they are converted here in both directions. The
 * functions keep no state between calls and depend only on their arguments.
 */
#include "passkey_addon/passkey.h"

#include <algorithm>

#include "common/base64url.h"

namespace vondrel::passkey {
namespace {

// Leaves ok and cancelled at false, so a refused check is not mistaken for a cancelled request.
Ergebnis failure(std::string code, std::string message) {
  Ergebnis ergebnis;
  ergebnis.code = std::move(code);
  ergebnis.message = std::move(message);
  return ergebnis;
}

// Domain "example.com" gives "webcredentials:example.com". The check and the error message both
// use this text, so they cannot drift apart.
std::string requiredEntry(const Configuration& configuration) { return "webcredentials:" + configuration.domain; }

}  // namespace

std::string Base64UrlKodieren(std::span<const std::uint8_t> bytes) { return base64url::encode(bytes); }

std::optional<Bytes> Base64UrlDekodieren(std::string_view text) { return base64url::decode(text); }

std::string StringAusUtf8(std::string_view text) { return std::string(text); }

bool AppIstMitVondrelDomainVerbunden(const platform::AppIdentity& identity, const Configuration& configuration) {
  const std::string& bundle = identity.bundleIdentifier;
  const auto& permitted = configuration.permittedApplications;
  // Exact match; an empty permitted list refuses every application.
  if (std::find(permitted.begin(), permitted.end(), bundle) == permitted.end()) return false;
  // The comparisons below dereference all three optionals, so this must come first. A missing one
  // counts as not associated.
  if (!identity.associatedDomains || !identity.applicationIdentifier || !identity.teamIdentifier) return false;
  const auto& domains = *identity.associatedDomains;
  if (std::find(domains.begin(), domains.end(), requiredEntry(configuration)) == domains.end()) return false;
  if (*identity.teamIdentifier != configuration.teamIdentifier) return false;
  // Team "TEAM1" with bundle "org.example.app" needs exactly "TEAM1.org.example.app".
  return *identity.applicationIdentifier == configuration.teamIdentifier + "." + bundle;
}

std::expected<platform::AssertionRequest, Ergebnis> checkRequest(const RequestCapture& capture,
                                                                   const platform::AppIdentity& identity,
                                                                   const Configuration& configuration) {
  if (!AppIstMitVondrelDomainVerbunden(identity, configuration)) {
    std::string message = "Diese App ist nicht gültig mit " + requiredEntry(configuration) + " verbunden.";
    // A build without a domain can never succeed; the developer learns where it is set.
    if (configuration.domain.empty()) {
      message += " Die Passkey-Domain wird beim Bauen mit VONDREL_PASSKEY_DOMAIN festgelegt.";
    }
    return std::unexpected(failure("PASSKEY_APP_ASSOCIATION_REQUIRED", std::move(message)));
  }
  const std::string rpId = StringAusUtf8(capture.rpId);
  // Only decoded here and judged after the ids, so a request with both a bad id and a bad
  // challenge gets the message about the id.
  const std::optional<Bytes> challenge = Base64UrlDekodieren(StringAusUtf8(capture.challenge));

  std::vector<Bytes> allowed;
  allowed.reserve(capture.allowCredentials.size());
  for (const std::string& id : capture.allowCredentials) {
    std::optional<Bytes> bytes = Base64UrlDekodieren(StringAusUtf8(id));
    // One bad id refuses the whole request. Skipping it could leave an empty list, which is
    // accepted and no longer names the caller's credentials.
    if (!bytes || bytes->empty()) {
      return std::unexpected(failure("PASSKEY_OPTIONS_INVALID", "Die Passkey-Anfrage enthält eine ungültige Credential-ID."));
    }
    allowed.push_back(std::move(*bytes));
  }
  // With domain "example.com", "login.example.com" is refused too. The empty test still matters
  // when the configured domain is empty, as the two would then compare equal.
  if (!challenge || challenge->empty() || rpId.empty() || rpId != configuration.domain) {
    return std::unexpected(failure("PASSKEY_OPTIONS_INVALID", "Die Passkey-Anfrage des Servers ist ungültig."));
  }

  // pinPrompt stays unset here; mainStep adds it once the checks have passed.
  platform::AssertionRequest request;
  request.relyingPartyId = rpId;
  request.challenge = std::move(*challenge);
  request.allowedCredentialIds = std::move(allowed);
  request.userVerification = platform::UserVerification::preferred;
  return request;
}

Ergebnis resultOfAssertion(const platform::Assertion& assertion) {
  Ergebnis ergebnis;
  ergebnis.ok = true;
  ergebnis.id = Base64UrlKodieren(assertion.credentialId);
  ergebnis.clientDataJSON = Base64UrlKodieren(assertion.clientDataJSON);
  ergebnis.authenticatorData = Base64UrlKodieren(assertion.authenticatorData);
  ergebnis.signature = Base64UrlKodieren(assertion.signature);
  ergebnis.userHandle = Base64UrlKodieren(assertion.userHandle);
  return ergebnis;
}

// Cases that break share the message step at the end; those that return have set their own text
// and ignore the provider's description.
Ergebnis resultOfError(const platform::PasskeyError& error) {
  Ergebnis ergebnis;
  switch (error.code) {
    case platform::passkey_error::cancelled:
      ergebnis.code = "PASSKEY_CANCELLED";
      ergebnis.cancelled = true;
      break;
    case platform::passkey_error::notHandled:
      ergebnis.code = "PASSKEY_NOT_SUPPORTED";
      break;
    case platform::passkey_error::notInteractive:
      ergebnis.code = "PASSKEY_NOT_INTERACTIVE";
      break;
    case platform::passkey_error::pinInvalid:
      ergebnis.code = "PASSKEY_PIN_INVALID";
      ergebnis.message = "Die PIN ist falsch.";
      // 1 gives "Die PIN ist falsch. Noch 1 Versuch.", 3 ends in "Noch 3 Versuche."; without a
      // count only the first sentence remains.
      if (error.retriesLeft) {
        ergebnis.message += *error.retriesLeft == 1 ? " Noch 1 Versuch."
                                                    : " Noch " + std::to_string(*error.retriesLeft) + " Versuche.";
      }
      return ergebnis;
    case platform::passkey_error::pinBlocked:
      ergebnis.code = "PASSKEY_PIN_BLOCKED";
      ergebnis.message = "Die PIN des Sicherheitsschlüssels ist gesperrt.";
      return ergebnis;
    case platform::passkey_error::pinAuthBlocked:
      ergebnis.code = "PASSKEY_PIN_AUTH_BLOCKED";
      ergebnis.message =
          "Dreimal hintereinander eine falsche PIN. Bitte ziehen Sie den Sicherheitsschlüssel ab und stecken Sie ihn "
          "wieder ein.";
      return ergebnis;
    case platform::passkey_error::pinNotSet:
      ergebnis.code = "PASSKEY_PIN_NOT_SET";
      ergebnis.message =
          "Der Sicherheitsschlüssel verlangt eine Benutzerüberprüfung, hat aber keine PIN. Bitte legen Sie eine PIN fest.";
      return ergebnis;
    // Also takes any code without a case above, so code is never left empty.
    default:
      ergebnis.code = "PASSKEY_NATIVE_FAILED";
      break;
  }
  ergebnis.message = error.description.empty() ? "Die Passkey-Anmeldung ist fehlgeschlagen." : error.description;
  return ergebnis;
}

}  // namespace vondrel::passkey
