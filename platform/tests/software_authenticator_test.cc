/*
 * Checks a passkey authenticator implemented in software by handing its assertions to libfido2, so
 * the signatures are judged by independent code. Generated P-256 keys become PEM credentials, the
 * credentials go into a script, and the script drives the authenticator that signs a request. The
 * client data, authenticator data and signature it returns then pass through fidoVerify with a
 * public key. Other tests cover scripted errors, waiting for cancellation, and loading the same
 * kind of script from a JSON file.
 */
#include "platform/testing/software_authenticator.h"

#include <fido.h>
#include <fido/es256.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <future>
#include <memory>

#include "testing/temp_dir.h"

namespace vondrel::platform::testing {
namespace {

constexpr const char* rpId = "login.vondrel.example";

// A fresh random key for each instance, so two pairs in one fixture give credentials whose
// signatures cannot be confused. EVP_EC_gen leaves the private and public halves in one object,
// which is why the same pointer serves for export and for verification.
struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::string pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The memory BIO still owns these bytes and they are not null-terminated, so they are copied
    // with their length before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }
};

// libfido2's verdict on an assertion: FIDO_OK or its error.
int fidoVerify(const Assertion& assertion, const EVP_PKEY* publicKey, const char* relyingParty = rpId) {
  fido_assert_t* fa = fido_assert_new();
  es256_pk_t* pk = es256_pk_new();
  // Each later step runs only while status is FIDO_OK, so the first failure is the one returned,
  // and both objects are freed whichever step fails.
  int status = es256_pk_from_EVP_PKEY(pk, publicKey);
  if (status == FIDO_OK) status = fido_assert_set_rp(fa, relyingParty);
  if (status == FIDO_OK) status = fido_assert_set_clientdata(fa, assertion.clientDataJSON.data(), assertion.clientDataJSON.size());
  // Makes room for one assertion; the setters below address it by index 0 and would fail without
  // it.
  if (status == FIDO_OK) status = fido_assert_set_count(fa, 1);
  if (status == FIDO_OK) {
    // The raw setter takes the plain authenticator bytes, whereas fido_assert_set_authdata expects
    // them wrapped as a CBOR byte string.
    status = fido_assert_set_authdata_raw(fa, 0, assertion.authenticatorData.data(), assertion.authenticatorData.size());
  }
  if (status == FIDO_OK) status = fido_assert_set_sig(fa, 0, assertion.signature.data(), assertion.signature.size());
  // Makes verification also demand the user-present flag in the authenticator data, in addition to
  // a valid signature.
  if (status == FIDO_OK) status = fido_assert_set_up(fa, FIDO_OPT_TRUE);
  if (status == FIDO_OK) status = fido_assert_verify(fa, 0, COSE_ES256, pk);
  es256_pk_free(&pk);
  fido_assert_free(&fa);
  return status;
}

AssertionRequest requestFor(Bytes challenge) {
  AssertionRequest request;
  request.relyingPartyId = rpId;
  request.challenge = std::move(challenge);
  return request;
}

class SoftwareAuthenticatorTest : public ::testing::Test {
 protected:
  SoftwareAuthenticator authenticatorWith(SoftwareAuthenticatorScript script) {
    // The lambda holds its own copy of the script, so a test can go on changing its local script
    // without affecting an authenticator it has already built.
    return SoftwareAuthenticator([script] { return script; });
  }
  static SoftwareAuthenticatorScript scriptOf(std::vector<SoftwareCredential> credentials) {
    SoftwareAuthenticatorScript script;
    script.credentials = std::move(credentials);
    return script;
  }
  SoftwareCredential credential(const KeyPair& pair, Bytes id, Bytes userHandle = {}) {
    SoftwareCredential c;
    c.id = std::move(id);
    c.relyingPartyId = rpId;
    c.privateKeyPem = pair.pem();
    c.userHandle = std::move(userHandle);
    return c;
  }
  // These bytes encode to "AQID-vs" in base64url: 1, 2, 3 give "AQID", and 250, 251 give "-vs".
  // The result needs the URL alphabet's "-" and would carry a "=" if padding were kept, so both
  // rules are exercised.
  AssertionRequest request = requestFor({1, 2, 3, 250, 251});
  KeyPair first, second;
};

TEST_F(SoftwareAuthenticatorTest, AssertionPassesLibfido2sVerificationAndTamperingFailsIt) {
  auto authenticator = authenticatorWith(scriptOf({credential(first, {7, 7}, {0x75, 0x73})}));
  auto assertion = authenticator.sign(request, {});
  ASSERT_TRUE(assertion.has_value());
  EXPECT_EQ(assertion->credentialId, (Bytes{7, 7}));
  EXPECT_EQ(assertion->userHandle, (Bytes{0x75, 0x73}));
  EXPECT_EQ(std::string(assertion->clientDataJSON.begin(), assertion->clientDataJSON.end()),
            R"({"type":"webauthn.get","challenge":"AQID-vs","origin":"https://login.vondrel.example","crossOrigin":false})");
  // 32 bytes of SHA-256 over the relying party ID, one flags byte and a 4-byte signature counter
  // make 37, which puts the flags at index 32.
  ASSERT_EQ(assertion->authenticatorData.size(), 37u);
  EXPECT_EQ(assertion->authenticatorData[32], 0x01);  // user present, not verified
  EXPECT_EQ(fidoVerify(*assertion, first.key.get()), FIDO_OK);

  EXPECT_EQ(fidoVerify(*assertion, second.key.get()), FIDO_ERR_INVALID_SIG);
  // Another relying party ID hashes to a different value than the one in the authenticator data.
  // Only failure is required here, not a particular error code.
  EXPECT_NE(fidoVerify(*assertion, first.key.get(), "vondrel.example"), FIDO_OK);
  Assertion changed = *assertion;
  changed.signature[changed.signature.size() / 2] ^= 1;
  EXPECT_EQ(fidoVerify(changed, first.key.get()), FIDO_ERR_INVALID_SIG);
  changed = *assertion;
  // Byte 40 is the "-" inside the challenge. The signature covers the hash of the client data, so
  // a single changed bit there must invalidate it.
  changed.clientDataJSON[40] ^= 1;
  EXPECT_EQ(fidoVerify(changed, first.key.get()), FIDO_ERR_INVALID_SIG);
}

TEST_F(SoftwareAuthenticatorTest, PicksTheFirstAllowedCredentialOfTheRelyingParty) {
  // Listed first but registered for another relying party, so it must be passed over even when a
  // request allows its ID.
  SoftwareCredential elsewhere = credential(second, {1});
  elsewhere.relyingPartyId = "other.example";
  auto script = scriptOf({elsewhere, credential(first, {2}), credential(second, {3})});
  script.verifiesUser = true;
  auto authenticator = authenticatorWith(script);
  const struct {
    std::vector<Bytes> allowed;
    std::optional<Bytes> chosen;  // nothing: notHandled
  } cases[] = {
      {{}, Bytes{2}}, {{{3}}, Bytes{3}}, {{{9}, {3}, {2}}, Bytes{2}}, {{{1}}, std::nullopt}, {{{9}}, std::nullopt},
  };
  // The authenticator's own order decides, not the request's: allowing 9, 3, 2 yields 2, because 2
  // is stored before 3. An empty list allows every credential of the relying party, while 1
  // belongs elsewhere and 9 does not exist, so both end as notHandled.
  for (const auto& c : cases) {
    request.allowedCredentialIds = c.allowed;
    auto answer = authenticator.sign(request, {});
    if (c.chosen) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->credentialId, *c.chosen);
      EXPECT_EQ(answer->userHandle, Bytes{});
      // 0x05 is the user-present bit 0x01 plus the user-verified bit 0x04, the latter set through
      // verifiesUser.
      EXPECT_EQ(answer->authenticatorData[32], 0x05);  // user present and verified
      EXPECT_EQ(fidoVerify(*answer, (c.chosen == Bytes{2} ? first : second).key.get()), FIDO_OK);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().code, passkey_error::notHandled);
    }
  }
}

TEST_F(SoftwareAuthenticatorTest, ScriptedErrorsAndWaitingUntilCancelled) {
  auto script = scriptOf({credential(first, {2})});
  // A usable credential is present as well, which shows that the scripted error takes precedence
  // over signing.
  script.error = PasskeyError{1005, "text", {}};
  auto failing = authenticatorWith(script);
  auto answer = failing.sign(request, {});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, 1005);
  EXPECT_EQ(answer.error().description, "text");

  script.error.reset();
  script.waitForCancel = true;
  auto waiting = authenticatorWith(script);
  std::promise<PasskeyProvider::Answer> answered;
  waiting.getAssertion(request, [&](PasskeyProvider::Answer a) { answered.set_value(std::move(a)); });
  auto pending = answered.get_future();
  // The timeout is the expected result: the request must stay unanswered until cancelAll is
  // called.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  waiting.cancelAll();
  answer = pending.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, passkey_error::cancelled);
  // Once cancelled, a new request is answered at once.
  bool called = false;
  waiting.getAssertion(request, [&](PasskeyProvider::Answer a) { called = !a && a.error().code == passkey_error::cancelled; });
  // Checked without any wait, so the callback has to run before getAssertion returns.
  EXPECT_TRUE(called);
}

TEST(TestBackendFile, ReadsIdentityCredentialsAndScript) {
  vondrel::testing::TempDir dir;
  std::ofstream(dir / "backend.json") << R"({"bundleIdentifier":"com.vondrel.notes",
    "entitlements":{"com.apple.developer.associated-domains":["webcredentials:a.example",7],
                    "com.apple.application-identifier":["not a string"],
                    "com.apple.developer.team-identifier":"Z9KD4HT1WM"},
    "credentials":[{"id":"AAE","rpId":"a.example","privateKey":"PEM","userHandle":"dXM","signCount":5}],
    "userVerified":true,"error":{"code":1001}})";
  auto backend = readTestBackend(dir / "backend.json");
  ASSERT_TRUE(backend.has_value()) << backend.error();
  EXPECT_EQ(backend->identity.bundleIdentifier, "com.vondrel.notes");
  // The number 7 in the list is dropped and the string beside it kept.
  EXPECT_EQ(backend->identity.associatedDomains, std::vector<std::string>{"webcredentials:a.example"});
  // An array where a single string belongs is read as no value, and does not make the whole file
  // fail.
  EXPECT_EQ(backend->identity.applicationIdentifier, std::nullopt);
  EXPECT_EQ(backend->identity.teamIdentifier, "Z9KD4HT1WM");
  ASSERT_EQ(backend->authenticator.credentials.size(), 1u);
  // "AAE" is unpadded base64url for the bytes 0 and 1, just as "dXM" below stands for "us".
  EXPECT_EQ(backend->authenticator.credentials[0].id, (Bytes{0, 1}));
  EXPECT_EQ(backend->authenticator.credentials[0].userHandle, (Bytes{'u', 's'}));
  EXPECT_EQ(backend->authenticator.credentials[0].signCount, 5u);
  EXPECT_TRUE(backend->authenticator.verifiesUser);
  ASSERT_TRUE(backend->authenticator.error.has_value());
  EXPECT_EQ(backend->authenticator.error->code, 1001);
  EXPECT_FALSE(backend->authenticator.waitForCancel);

  std::ofstream(dir / "empty.json") << "{}";
  backend = readTestBackend(dir / "empty.json");
  ASSERT_TRUE(backend.has_value());
  // A missing entitlement stays distinct from an empty list of domains.
  EXPECT_EQ(backend->identity.associatedDomains, std::nullopt);
  EXPECT_TRUE(backend->authenticator.credentials.empty());

  // A single base64url character carries six bits, too few for a byte, and this entry also lacks
  // the other fields given above.
  std::ofstream(dir / "bad.json") << R"({"credentials":[{"id":"A"}]})";
  EXPECT_FALSE(readTestBackend(dir / "bad.json").has_value());
  EXPECT_FALSE(readTestBackend(dir / "absent.json").has_value());
}

}  // namespace
}  // namespace vondrel::platform::testing
