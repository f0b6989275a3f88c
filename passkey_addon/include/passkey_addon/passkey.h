// The passkey addon's logic apart from Node-API: the result record, the association check, the
// request checks of the main-queue step and the mapping of the provider's answers.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_identity.h"
#include "platform/passkey_provider.h"

namespace vondrel::passkey {

using platform::Bytes;

// The result of one request. Allocated by whoever produces the outcome, handed to the JavaScript
// thread by pointer and freed there once the callback has returned.
struct Ergebnis {
  bool ok = false;
  bool cancelled = false;
  std::string code;
  std::string message;
  std::string id;
  std::string clientDataJSON;
  std::string authenticatorData;
  std::string signature;
  std::string userHandle;
};

// The build's configuration: the one relying party accepted, the team and the applications that
// may use the addon.
struct Configuration {
  std::string domain;
  std::string teamIdentifier;
  std::vector<std::string> permittedApplications;
};

// What the JavaScript thread hands to the main queue, copied.
struct RequestCapture {
  std::string rpId;
  std::string challenge;                      // base64url text
  std::vector<std::string> allowCredentials;  // base64url texts, in the caller's order
};

std::string Base64UrlKodieren(std::span<const std::uint8_t> bytes);
std::optional<Bytes> Base64UrlDekodieren(std::string_view text);
// UTF-8 text to the platform's string, which on Linux is UTF-8 already.
std::string StringAusUtf8(std::string_view text);

// True only when the application is one of the permitted ones and its entitlements bind it to
// the configured domain and team.
bool AppIstMitVondrelDomainVerbunden(const platform::AppIdentity& identity, const Configuration& configuration);

// The checks of the main-queue step, in order: association, allowed ids, then challenge and
// relying party. Gives the platform request, or the failure to deliver.
std::expected<platform::AssertionRequest, Ergebnis> checkRequest(const RequestCapture& capture,
                                                                   const platform::AppIdentity& identity,
                                                                   const Configuration& configuration);

Ergebnis resultOfAssertion(const platform::Assertion& assertion);
Ergebnis resultOfError(const platform::PasskeyError& error);

}  // namespace vondrel::passkey
