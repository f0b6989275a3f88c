// A CTAP2 security key in software, which libfido2 itself talks to through its transport
// functions: libfido2 builds the requests, parses the answers and runs the PIN protocols, and the
// key answers as a hardware key would. It knows getInfo, the touch probe, getAssertion with ES256
// credentials (credProtect levels honoured), and clientPIN with PIN protocols 2 and 1:
// getPinRetries, getKeyAgreement and getPinToken, a checked pinUvAuthParam, retries counted down
// (blocked at zero), and three wrong PINs in a row blocking PIN use until it is reinserted.
#pragma once

#include <fido.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/passkey_provider.h"

struct evp_pkey_st;

namespace vondrel::platform::testing {

struct SoftwareKeyCredential {
  Bytes id;
  std::string relyingPartyId;
  std::string privateKeyPem;  // a P-256 private key, PEM
  Bytes userHandle;           // empty for none
  int credProtect = 1;        // 2: found without an allow list only with user verification; 3: only with it
  std::uint32_t signCount = 0;
};

struct SoftwareKeySetup {
  std::string name;                  // unique among the attached keys; its path is "software-key:" + name
  std::optional<std::string> pin;    // none: no PIN set
  int pinRetries = 8;
  std::vector<int> pinProtocols = {2, 1};  // claimed in getInfo; empty: no clientPIN at all
  bool alwaysUv = false;  // every assertion needs user verification (not told in getInfo, as CTAP 2.0 keys do)
  std::chrono::milliseconds touchAfter{0};  // when a request that needs a touch gets it
  bool neverTouched = false;
  bool refusesProbe = false;  // answers the touch probe at once with "operation denied"
  bool silent = false;        // answers nothing at all, as a wedged key (until it is unplugged)
  std::vector<SoftwareKeyCredential> credentials;
};

class SoftwareCtap2Key {
 public:
  explicit SoftwareCtap2Key(SoftwareKeySetup setup);
  SoftwareCtap2Key(const SoftwareCtap2Key&) = delete;
  SoftwareCtap2Key& operator=(const SoftwareCtap2Key&) = delete;
  ~SoftwareCtap2Key();

  const std::string& name() const { return setup_.name; }
  std::string path() const { return "software-key:" + setup_.name; }

  // Unplugging and plugging in again: the run of wrong PINs and the key agreement start afresh.
  void reinsert();
  void setTouch(std::chrono::milliseconds after, bool never);
  // Pulling it out: from now on every read and write fails at once, as on a device node that is
  // gone; attachSoftwareKeys lists it no more.
  void unplug();
  bool unplugged() const;
  int failedCallsUnplugged() const;  // reads and writes that reached it since

  int pinRetries() const;
  int cancels() const;  // cancels that reached an open request
  int assertionsSigned() const;
  bool lastAssertionVerified() const;  // whether the last signed assertion had the UV flag

  // libfido2's transport, for the functions that attach() hands to fido_dev_info_set.
  int transmit(std::uint8_t command, const unsigned char* data, std::size_t size);
  int receive(std::uint8_t command, unsigned char* out, std::size_t capacity, int ms);

 private:
  using Clock = std::chrono::steady_clock;
  Bytes answer(std::unique_lock<std::mutex>& lock, int ms, bool* timedOut);
  Bytes info() const;
  Bytes clientPin(const Bytes& request);
  Bytes probe(const Bytes& request, std::unique_lock<std::mutex>& lock, int ms, bool* timedOut);
  Bytes assertion(const Bytes& request, std::unique_lock<std::mutex>& lock, int ms, bool* timedOut);
  // Waits for the touch of the request that arrived at requestAt_; 0 when touched, else the
  // status to answer (cancelled), or nothing when `ms` passed first.
  std::optional<std::uint8_t> waitForTouch(std::unique_lock<std::mutex>& lock, int ms);
  void newKeyAgreement();

  SoftwareKeySetup setup_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Bytes request_;  // the last CBOR message, command byte first; empty once answered
  Bytes initNonce_;
  Clock::time_point requestAt_;
  bool cancelRequested_ = false;
  bool unplugged_ = false;
  int failedCallsUnplugged_ = 0;
  int cancels_ = 0;
  int consecutiveWrong_ = 0;
  int assertionsSigned_ = 0;
  bool lastVerified_ = false;
  std::unique_ptr<evp_pkey_st, void (*)(evp_pkey_st*)> agreementKey_;
  Bytes pinToken_;
  int pinTokenProtocol_ = 0;
};

// Fills `list` (room for `capacity` entries) with the given keys the way fido_dev_info_manifest
// fills it with attached hardware, and sets `found`; each entry carries the transport functions
// that reach its key. Gives FIDO_OK.
int attachSoftwareKeys(std::span<SoftwareCtap2Key* const> keys, fido_dev_info_t* list, std::size_t capacity,
                       std::size_t* found);

// The libfido2 provider with the keys that `keys` gives at each look attached in place of
// hardware, its timeouts, and its PIN prompt.
std::unique_ptr<PasskeyProvider> createProviderWithSoftwareKeys(std::function<std::vector<SoftwareCtap2Key*>()> keys,
                                                                std::chrono::milliseconds touchTimeout,
                                                                std::chrono::milliseconds pinTimeout,
                                                                std::shared_ptr<PinPrompt> pinPrompt);

}  // namespace vondrel::platform::testing
