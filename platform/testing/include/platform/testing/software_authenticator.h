// A FIDO2 authenticator in software for tests: ES256 credentials with real signatures, and
// scripted errors, cancellation and waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_identity.h"
#include "platform/passkey_provider.h"
#include "platform/request_threads.h"

struct evp_pkey_st;

namespace vondrel::platform::testing {

struct SoftwareCredential {
  Bytes id;
  std::string relyingPartyId;
  std::string privateKeyPem;  // a P-256 private key, PEM (PKCS #8 or SEC 1)
  Bytes userHandle;           // empty for none
  std::uint32_t signCount = 0;
};

struct SoftwareAuthenticatorScript {
  std::vector<SoftwareCredential> credentials;
  bool verifiesUser = false;            // sets the user-verified flag unless verification is discouraged
  std::optional<PasskeyError> error;    // answers every request with this error
  bool waitForCancel = false;           // blocks every request until cancel(), then answers cancelled
};

class SoftwareAuthenticator final : public PasskeyProvider {
 public:
  // `load` gives the script for one request; it is called at the start of every request, and its
  // error is that request's answer.
  using Load = std::function<std::expected<SoftwareAuthenticatorScript, PasskeyError>()>;
  explicit SoftwareAuthenticator(Load load) : load_(std::move(load)) {}

  ~SoftwareAuthenticator() override { cancelAll(); }

  // Signs, on a thread of its own, with the first credential of the relying party (among the
  // allowed ones when the request names any): authenticator data with the user-present flag and
  // the credential's sign count, over the client data of webauthnClientDataJson(). No such
  // credential is notHandled.
  void getAssertion(AssertionRequest request, Completion completion) override;
  void cancelAll() override;

  // The same, on the calling thread; a request that waits for a cancel ends when `stop` is
  // requested.
  Answer sign(const AssertionRequest& request, std::stop_token stop);

 private:
  struct KeyDeleter {
    void operator()(evp_pkey_st* key) const;
  };
  // The parsed key of a PEM text, parsed once since parsing costs far more than signing; null
  // for a text that is not a P-256 private key.
  evp_pkey_st* privateKey(const std::string& pem);

  Load load_;
  std::map<std::string, std::unique_ptr<evp_pkey_st, KeyDeleter>> keys_;
  std::mutex mutex_;
  RequestThreads threads_;  // last: joined before the members above go
};

// A test backend file: the identity of the running application and the authenticator's script.
//
//   {"bundleIdentifier": "...", "entitlements": {NAME: VALUE, ...},
//    "credentials": [{"id": BASE64URL, "rpId": "...", "privateKey": PEM, "userHandle": BASE64URL,
//                     "signCount": N}],
//    "userVerified": BOOL, "error": {"code": N, "description": "..."}, "waitForCancel": BOOL}
//
// Every member may be left out. An entitlement VALUE of another JSON type than the entitlement's
// own counts as a missing one.
struct TestBackend {
  AppIdentity identity;
  SoftwareAuthenticatorScript authenticator;
};
std::expected<TestBackend, std::string> readTestBackend(const std::filesystem::path& file);

}  // namespace vondrel::platform::testing
