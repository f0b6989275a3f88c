// The libfido2 provider against software CTAP2 keys that libfido2 itself talks to through its
// transport functions: libfido2 builds the requests, runs the PIN protocols, parses the answers
// and checks the authenticator data, and the test verifies the signature with OpenSSL on its own.
#include "passkey_provider_fido2.h"

#include <fido.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>

#include "platform/testing/software_ctap2_key.h"

namespace vondrel::platform {
namespace {

using testing::SoftwareCtap2Key;
using testing::SoftwareKeyCredential;
using testing::SoftwareKeySetup;
using namespace std::chrono_literals;

constexpr const char* kRelyingParty = "login.vondrel.test";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes sha256(const Bytes& data) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

// One P-256 key serves both sides: the software key receives it as PEM to sign with, and the test
// verifies with the same object.
struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::string pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The null cipher writes the private key unencrypted, so reading it back needs no passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // BIO_get_mem_data only lends a pointer into the BIO and adds no terminator, so the string is
    // built from pointer and size while the BIO still lives.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }
  // The signature covers the authenticator data followed by the SHA-256 of the client data, here
  // 37 + 32 = 69 bytes, which EVP_DigestVerify hashes again. Both calls are compared with 1
  // because OpenSSL may report an error as a negative number, which would otherwise count as true.
  bool verifies(const Assertion& assertion) const {
    Bytes signedData = assertion.authenticatorData;
    const Bytes hash = sha256(assertion.clientDataJSON);
    signedData.insert(signedData.end(), hash.begin(), hash.end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), assertion.signature.data(), assertion.signature.size(), signedData.data(),
                            signedData.size()) == 1;
  }
};

// A prompt that answers from a script: a PIN, or a failure. It records what it was asked.
class ScriptedPrompt final : public PinPrompt {
 public:
  // Tests fill this without the lock, so it may be replaced only while no request is running.
  std::deque<std::expected<std::string, PinPromptFailure>> answers;
  std::vector<PinQuery> asked;

  std::expected<SecretBytes, PinPromptFailure> ask(const PinQuery& query, std::chrono::steady_clock::time_point,
                                                   std::stop_token) override {
    std::lock_guard lock(mutex_);
    asked.push_back(query);
    // A script that has run out acts like a user who cancels. Tests rely on this: the single
    // answer "0000" means one wrong PIN followed by a cancelled second prompt.
    if (answers.empty()) return std::unexpected(PinPromptFailure::cancelled);
    auto answer = answers.front();
    answers.pop_front();
    if (!answer) return std::unexpected(answer.error());
    return SecretBytes::copyOf(std::span(reinterpret_cast<const std::uint8_t*>(answer->data()), answer->size()));
  }

 private:
  std::mutex mutex_;
};

// Declare the fixture before any provider made from it: the provider's list function points back
// to the fixture, so the provider has to be destroyed first.
struct Fixture {
  KeyPair pair;
  // Held by pointer, so the references that attach() returns stay valid when the vector grows.
  // Keys are not removed before the fixture ends.
  std::vector<std::unique_ptr<SoftwareCtap2Key>> keys;
  std::mutex keysMutex;
  std::shared_ptr<ScriptedPrompt> prompt = std::make_shared<ScriptedPrompt>();
  std::atomic<int> looks = 0;  // reads of the device list

  // Every key gets the same credential and key pair, so the tests tell which key answered by its
  // count of signatures, not by the assertion.
  SoftwareKeySetup setup(std::string name, std::optional<std::string> pin = std::nullopt, int credProtect = 1) {
    SoftwareKeySetup s;
    s.name = std::move(name);
    s.pin = std::move(pin);
    s.credentials.push_back(SoftwareKeyCredential{bytesOf("credential-1"), kRelyingParty, pair.pem(), bytesOf("user-7"), credProtect, 0});
    return s;
  }
  SoftwareCtap2Key& attach(SoftwareKeySetup s) {
    std::lock_guard lock(keysMutex);
    return *keys.emplace_back(std::make_unique<SoftwareCtap2Key>(std::move(s)));
  }
  std::unique_ptr<PasskeyProvider> provider(std::chrono::milliseconds touchTimeout = 2s) {
    Fido2Options options;
    // Stands in for libfido2's device listing. The lock lets a test attach a key while a provider
    // is looking, and a key attached later appears at the next look.
    options.list = [this](fido_dev_info_t* list, std::size_t capacity, std::size_t* found) {
      std::lock_guard lock(keysMutex);
      ++looks;
      std::vector<SoftwareCtap2Key*> attached;
      for (auto& key : keys) attached.push_back(key.get());
      return testing::attachSoftwareKeys(attached, list, capacity, found);
    };
    options.pinPrompt = prompt;
    options.touchTimeout = touchTimeout;
    options.pollInterval = 20ms;
    return createFido2PasskeyProvider(std::move(options));
  }
};

// Verification is only preferred, so a key without a PIN may answer unverified (flags 0x01), while
// one with a PIN leads to a prompt (flags 0x05).
AssertionRequest request(std::vector<Bytes> allowed = {}) {
  return {kRelyingParty, bytesOf("challenge bytes"), std::move(allowed), UserVerification::preferred, nullptr};
}

// Turns the callback into a blocking call. The callback refers to the local promise, which lives
// long enough because get() returns only once the answer is set.
PasskeyProvider::Answer assertionOf(PasskeyProvider& provider, AssertionRequest r = request()) {
  std::promise<PasskeyProvider::Answer> answered;
  provider.getAssertion(std::move(r), [&](PasskeyProvider::Answer a) { answered.set_value(std::move(a)); });
  return answered.get_future().get();
}

TEST(Fido2Provider, AnAssertionIsRequestedSignedParsedAndVerifies) {
  Fixture f;
  auto& key = f.attach(f.setup("plain"));
  auto provider = f.provider();
  // The empty list lets the key find its credential by relying party. The second list puts an
  // unknown id first, so the key must go past it to the one it holds.
  for (const auto& allowed : {std::vector<Bytes>{}, std::vector<Bytes>{bytesOf("other"), bytesOf("credential-1")}}) {
    const auto assertion = assertionOf(*provider, request(allowed));
    ASSERT_TRUE(assertion.has_value()) << assertion.error().code;
    const std::string clientData(assertion->clientDataJSON.begin(), assertion->clientDataJSON.end());
    EXPECT_EQ(clientData, webauthnClientDataJson(kRelyingParty, bytesOf("challenge bytes")));
    // 32 bytes of relying party hash, 1 byte of flags and 4 bytes of counter make 37. libfido2
    // hands the data out as a CBOR byte string, whose header would make it 39. The flags are
    // therefore at index 32.
    EXPECT_EQ(assertion->authenticatorData.size(), 37u);  // unwrapped
    EXPECT_EQ(assertion->authenticatorData[32], 0x01);    // present, not verified: the key has no PIN
    EXPECT_EQ(assertion->credentialId, bytesOf("credential-1"));
    EXPECT_EQ(assertion->userHandle, bytesOf("user-7"));
    EXPECT_TRUE(f.pair.verifies(*assertion));
    // Flipping one bit of the client data must break the signature; this shows that verifies()
    // really covers it and does not accept everything.
    Assertion changed = *assertion;
    changed.clientDataJSON.back() ^= 1;
    EXPECT_FALSE(f.pair.verifies(changed));
  }
  EXPECT_TRUE(f.prompt->asked.empty());
  EXPECT_EQ(key.assertionsSigned(), 2);
  EXPECT_EQ(assertionOf(*provider, request({bytesOf("unknown")})).error().code, passkey_error::notHandled);
}

TEST(Fido2Provider, TheRightPinVerifiesTheUserInEitherPinProtocol) {
  for (const std::vector<int>& protocols : {std::vector<int>{2, 1}, std::vector<int>{1}}) {
    Fixture f;
    // With credProtect 2 and no allow list the credential shows up only after verification, so
    // getting an assertion at all already depends on the PIN.
    auto setup = f.setup("pin", "1234", /*credProtect=*/2);
    setup.pinProtocols = protocols;
    auto& key = f.attach(setup);
    f.prompt->answers = {std::string("1234")};
    const auto assertion = assertionOf(*f.provider());
    ASSERT_TRUE(assertion.has_value()) << protocols.size() << ": " << assertion.error().code;
    // 0x01 for the user's presence plus 0x04 for verification.
    EXPECT_EQ(assertion->authenticatorData[32], 0x05);  // present and verified
    EXPECT_TRUE(f.pair.verifies(*assertion));
    ASSERT_EQ(f.prompt->asked.size(), 1u);
    EXPECT_EQ(f.prompt->asked[0].relyingPartyId, kRelyingParty);
    EXPECT_EQ(f.prompt->asked[0].retriesLeft, 8);
    EXPECT_FALSE(f.prompt->asked[0].afterWrongPin);
    EXPECT_TRUE(key.lastAssertionVerified());
  }
}

TEST(Fido2Provider, WrongPinsAskAgainWithTheRetriesLeftUntilRightBlockedOrCancelled) {
  Fixture f;
  auto& key = f.attach(f.setup("pin", "1234"));
  auto provider = f.provider();

  // The key starts with 8 retries: "0000" leaves 7, "1111" leaves 6, and "1234" sets them back to
  // 8. Each query shows the count before its own attempt.
  f.prompt->answers = {std::string("0000"), std::string("1111"), std::string("1234")};
  ASSERT_TRUE(assertionOf(*provider).has_value());
  ASSERT_EQ(f.prompt->asked.size(), 3u);
  EXPECT_EQ(f.prompt->asked[1].retriesLeft, 7);
  EXPECT_TRUE(f.prompt->asked[1].afterWrongPin);
  EXPECT_EQ(f.prompt->asked[2].retriesLeft, 6);
  EXPECT_EQ(key.pinRetries(), 8);  // the right PIN restores them

  const struct {
    const char* name;
    std::deque<std::expected<std::string, PinPromptFailure>> answers;
    std::int64_t code;
    std::optional<int> retriesLeft;
  } cases[] = {
      {"cancelled at once", {std::unexpected(PinPromptFailure::cancelled)}, passkey_error::cancelled, std::nullopt},
      {"cancelled after a wrong PIN", {std::string("0000")}, passkey_error::pinInvalid, 7},
      {"no way to ask", {std::unexpected(PinPromptFailure::unavailable)}, passkey_error::notInteractive, std::nullopt},
      {"three wrong in a row", {std::string("1"), std::string("2"), std::string("3")}, passkey_error::pinAuthBlocked, std::nullopt},
  };
  // The retry counter runs on from row to row: 8 after the first, 7 after the second, 7 after the
  // third and 4 after the fourth. A new row with a wrong PIN shifts the counts expected here and
  // after the loop.
  for (const auto& c : cases) {
    // Reinserting ends the block that three wrong PINs in a row cause, but does not give back any
    // retries.
    key.reinsert();
    f.prompt->answers = c.answers;
    const auto answer = assertionOf(*provider);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().code, c.code) << c.name;
    EXPECT_EQ(answer.error().retriesLeft, c.retriesLeft) << c.name;
  }

  // Eight wrong PINs in all block it, whatever reinsertion does to a run of three.
  EXPECT_EQ(key.pinRetries(), 4);
  key.reinsert();
  // Three more wrong PINs take the retries from 4 to 1. The run of three is reported as
  // pinAuthBlocked, since one retry remains; the next wrong PIN uses it up and gives pinBlocked.
  f.prompt->answers = {std::string("1"), std::string("2"), std::string("3")};
  EXPECT_EQ(assertionOf(*provider).error().code, passkey_error::pinAuthBlocked);
  key.reinsert();
  f.prompt->answers = {std::string("1")};
  EXPECT_EQ(assertionOf(*provider).error().code, passkey_error::pinBlocked);
  EXPECT_EQ(key.pinRetries(), 0);
  key.reinsert();
  // Cleared so that the check for an empty list speaks of the last request alone. That request has
  // the right PIN ready, yet must fail without asking for it.
  f.prompt->asked.clear();
  f.prompt->answers = {std::string("1234")};
  EXPECT_EQ(assertionOf(*provider).error().code, passkey_error::pinBlocked);
  EXPECT_TRUE(f.prompt->asked.empty());  // a blocked key is not asked for its PIN
}

TEST(Fido2Provider, ACredProtectedCredentialIsFoundOnlyWithUserVerification) {
  Fixture f;
  f.attach(f.setup("nopin", std::nullopt, /*credProtect=*/2));
  auto provider = f.provider();
  // The key has no PIN to verify the user with, so it keeps the credential hidden and the result
  // is the same as for a key without one.
  EXPECT_EQ(assertionOf(*provider).error().code, passkey_error::notHandled);
  // Named in the allow list, the same credential needs no verification.
  EXPECT_TRUE(assertionOf(*provider, request({bytesOf("credential-1")})).has_value());
}

TEST(Fido2Provider, AKeyThatAlwaysRequiresVerificationWithoutAPinHasNoPinSet) {
  Fixture f;
  auto setup = f.setup("always");
  setup.alwaysUv = true;
  f.attach(setup);
  // The same request succeeds on a key without alwaysUv. Here the key insists on verification but
  // has no PIN to check, so the error says so and no prompt appears.
  EXPECT_EQ(assertionOf(*f.provider(), request({bytesOf("credential-1")})).error().code, passkey_error::pinNotSet);
  EXPECT_TRUE(f.prompt->asked.empty());
}

TEST(Fido2Provider, OfSeveralKeysTheTouchedOneAnswersAndTheOthersAreCancelled) {
  Fixture f;
  // The untouched key is attached first, so the other one cannot win merely by its place in the
  // list.
  auto slowSetup = f.setup("untouched");
  slowSetup.neverTouched = true;
  auto& untouched = f.attach(slowSetup);
  auto touchedSetup = f.setup("touched");
  touchedSetup.touchAfter = 100ms;
  auto& touched = f.attach(touchedSetup);
  const auto assertion = assertionOf(*f.provider());
  ASSERT_TRUE(assertion.has_value()) << assertion.error().code;
  EXPECT_EQ(touched.assertionsSigned(), 1);
  EXPECT_EQ(untouched.assertionsSigned(), 0);
  // A lower bound, because the number of cancels sent to the losing key is not fixed; one at least
  // must reach it.
  EXPECT_GE(untouched.cancels(), 1);
}

TEST(Fido2Provider, AKeyThatRefusesTheTouchProbeIsAskedAgainOnlyAtTheNextLook) {
  Fixture f;
  auto refusing = f.setup("refusing");
  refusing.refusesProbe = true;
  f.attach(refusing);
  auto touchedSetup = f.setup("touched");
  // At a poll interval of 20 ms, 400 ms allow about 20 looks. The limit of 40 leaves room for slow
  // timing, yet is soon passed if every refusal causes a new look.
  touchedSetup.touchAfter = 400ms;
  auto& touched = f.attach(touchedSetup);
  const auto assertion = assertionOf(*f.provider());
  ASSERT_TRUE(assertion.has_value()) << assertion.error().code;
  EXPECT_EQ(touched.assertionsSigned(), 1);
  // One look every 20 ms, not one each time the refusing key answers.
  EXPECT_LE(f.looks.load(), 40);
}

TEST(Fido2Provider, AKeyPulledOutWhileAskedForATouchIsLetGoNotReadOverAndOver) {
  Fixture f;
  auto pulledSetup = f.setup("pulled");
  pulledSetup.neverTouched = true;
  auto& pulled = f.attach(pulledSetup);
  auto touchedSetup = f.setup("touched");
  // The pull comes after about 150 ms, so some 450 ms remain in which a provider that kept reading
  // the dead key would run far beyond the 10 failed calls allowed.
  touchedSetup.touchAfter = 600ms;
  auto& touched = f.attach(touchedSetup);
  auto provider = f.provider();
  std::promise<PasskeyProvider::Answer> answered;
  provider->getAssertion(request(), [&](PasskeyProvider::Answer a) { answered.set_value(std::move(a)); });
  // Gives the request time to open both keys and ask for a touch, so that the key vanishes in the
  // middle of an exchange and not before it.
  std::this_thread::sleep_for(150ms);
  pulled.unplug();
  const auto answer = answered.get_future().get();
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  EXPECT_EQ(touched.assertionsSigned(), 1);
  EXPECT_LE(pulled.failedCallsUnplugged(), 10);
}

TEST(Fido2Provider, AKeyThatAnswersNothingEndsTheRequestAtTheTouchTimeout) {
  Fixture f;
  auto silentSetup = f.setup("silent");
  silentSetup.silent = true;
  auto& silent = f.attach(silentSetup);
  auto provider = f.provider(500ms);
  std::promise<PasskeyProvider::Answer> answered;
  provider->getAssertion(request(), [&](PasskeyProvider::Answer a) { answered.set_value(std::move(a)); });
  auto answer = answered.get_future();
  // Waits with a limit, because a plain get() would hang the test if the timeout did not work. The
  // result is kept until the key is unplugged, since a failed ASSERT leaves the test at once.
  const bool inTime = answer.wait_for(5s) == std::future_status::ready;
  silent.unplug();  // frees a request that still waits, so that the test can end
  ASSERT_TRUE(inTime) << "no answer 5 s after a touch timeout of 500 ms";
  EXPECT_EQ(answer.get().error().code, passkey_error::cancelled);
}

TEST(Fido2Provider, ARequestWaitsForAKeyAndTakesOnlyFreeOnes) {
  Fixture f;
  auto provider = f.provider();
  // The only key is held by a request waiting for its touch; a second request waits for a free
  // key and takes the one plugged in while it waits.
  auto heldSetup = f.setup("held");
  heldSetup.neverTouched = true;
  auto& held = f.attach(heldSetup);
  std::promise<PasskeyProvider::Answer> first;
  provider->getAssertion(request(), [&](PasskeyProvider::Answer a) { first.set_value(std::move(a)); });
  // Lets the first request take the held key before the second one looks for a key.
  std::this_thread::sleep_for(100ms);
  std::promise<PasskeyProvider::Answer> second;
  provider->getAssertion(request(), [&](PasskeyProvider::Answer a) { second.set_value(std::move(a)); });
  // Lets the second request find no free key and start waiting. Both pauses use only 200 ms of the
  // 2 s touch timeout, so the first request is still waiting for its touch.
  std::this_thread::sleep_for(100ms);
  auto& later = f.attach(f.setup("later"));
  const auto answer = second.get_future().get();
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  EXPECT_EQ(later.assertionsSigned(), 1);

  // cancelAll() ends the held request as cancelled.
  provider->cancelAll();
  EXPECT_EQ(first.get_future().get().error().code, passkey_error::cancelled);
  EXPECT_EQ(held.assertionsSigned(), 0);
}

TEST(Fido2Provider, NoKeyUntilTheTimeoutIsNotHandledAndAnUntouchedOneIsCancelled) {
  Fixture f;
  // The two timeouts differ in their code: with no key attached nobody could have answered, which
  // is notHandled, while a key that was there but not touched counts as cancelled.
  EXPECT_EQ(assertionOf(*f.provider(200ms)).error().code, passkey_error::notHandled);
  auto setup = f.setup("untouched");
  setup.neverTouched = true;
  f.attach(setup);
  EXPECT_EQ(assertionOf(*f.provider(300ms)).error().code, passkey_error::cancelled);
}

}  // namespace
}  // namespace vondrel::platform
