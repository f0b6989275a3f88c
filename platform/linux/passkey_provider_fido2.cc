#include <fido.h>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "cbor_byte_string.h"
#include "passkey_provider_fido2.h"
#include "platform/passkey_provider.h"
#include "platform/request_threads.h"

namespace vondrel::platform {

std::optional<Bytes> cborByteString(const unsigned char* cbor, std::size_t size) {
  // One item of major type 2 (byte string) with a definite length: the length is in the low five
  // bits of the first byte (0-23), or in the 1, 2, 4 or 8 bytes after it (24-27), big-endian.
  if (cbor == nullptr || size == 0 || (cbor[0] >> 5) != 2) return std::nullopt;
  const unsigned info = cbor[0] & 0x1f;
  std::size_t header = 1;
  std::uint64_t length = info;
  if (info >= 24) {
    if (info > 27) return std::nullopt;  // 28-30 are reserved, 31 is an indefinite length
    const std::size_t bytes = std::size_t{1} << (info - 24);
    if (size < 1 + bytes) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | cbor[1 + i];
    header += bytes;
  }
  if (length != size - header) return std::nullopt;
  return Bytes(cbor + header, cbor + size);
}

namespace {

using Clock = std::chrono::steady_clock;
using Answer = PasskeyProvider::Answer;

struct DeviceInfoDeleter {
  std::size_t count;
  void operator()(fido_dev_info_t* list) const { fido_dev_info_free(&list, count); }
};
struct AssertDeleter {
  void operator()(fido_assert_t* request) const { fido_assert_free(&request); }
};

constexpr std::size_t maxDevices = 64;
constexpr int touchStatusMs = 50;  // how long one look at a key being touched waits
constexpr std::chrono::milliseconds openTimeout{1000};  // for a key's greeting and its info

PasskeyError errorOf(int fidoStatus) {
  switch (fidoStatus) {
    case FIDO_ERR_NO_CREDENTIALS:
      return {passkey_error::notHandled, {}, {}};
    case FIDO_ERR_ACTION_TIMEOUT:
    case FIDO_ERR_USER_ACTION_TIMEOUT:
    case FIDO_ERR_OPERATION_DENIED:  // the user declined on the key
    case FIDO_ERR_KEEPALIVE_CANCEL:  // the request was cancelled while the key waited
      return {passkey_error::cancelled, {}, {}};
    case FIDO_ERR_PIN_BLOCKED:
      return {passkey_error::pinBlocked, {}, {}};
    case FIDO_ERR_PIN_AUTH_BLOCKED:
      return {passkey_error::pinAuthBlocked, {}, {}};
    default:
      return {passkey_error::failed, {}, {}};
  }
}

PasskeyError cancelledError() { return {passkey_error::cancelled, {}, {}}; }

Bytes copyOf(const unsigned char* data, std::size_t size) {
  return data == nullptr ? Bytes{} : Bytes(data, data + size);
}

// The keys that some request of this process holds, by path: a request holds the keys it asks
// for a touch until one is touched, then only that one. Never destroyed: process.exit() runs the
// static destructors while request threads, which no clean-up stopped, may still let go of keys.
class Claims {
 public:
  static Claims& process();
  bool claim(const std::string& path) {
    std::lock_guard lock(mutex_);
    return held_.insert(path).second;
  }
  void release(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_.erase(path);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> held_;
};

Claims& Claims::process() {
  static auto* claims = new Claims;
  return *claims;
}

// An opened key that this request has claimed; closing it lets go of the claim.
class HeldKey {
 public:
  HeldKey() = default;
  HeldKey(fido_dev_t* device, std::string path) : device_(device), path_(std::move(path)) {}
  HeldKey(HeldKey&& other) noexcept
      : device_(std::exchange(other.device_, nullptr)), path_(std::move(other.path_)) {}
  HeldKey& operator=(HeldKey&& other) noexcept {
    if (this != &other) {
      close();
      device_ = std::exchange(other.device_, nullptr);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  ~HeldKey() { close(); }

  fido_dev_t* device() const { return device_; }
  explicit operator bool() const { return device_ != nullptr; }

 private:
  void close() {
    if (device_ == nullptr) return;
    fido_dev_close(device_);
    fido_dev_free(&device_);
    Claims::process().release(path_);
  }
  fido_dev_t* device_ = nullptr;
  std::string path_;
};

// One key asked for a touch on a thread of its own.
struct Probe {
  enum class State { waiting, touched, failed };
  HeldKey key;
  State state = State::waiting;  // guarded by the request's mutex
  std::jthread thread;

  // Stops the probe: the key is told to cancel, the thread joined, the key closed.
  void end() {
    thread.request_stop();
    fido_dev_cancel(key.device());
    if (thread.joinable()) thread.join();
    key = HeldKey();
  }
};

class Fido2Provider final : public PasskeyProvider {
 public:
  explicit Fido2Provider(Fido2Options options) : options_(std::move(options)) {
    fido_init(0);
    if (!options_.pinPrompt) options_.pinPrompt = createPinentryPrompt();
  }
  ~Fido2Provider() override { cancelAll(); }

  void getAssertion(AssertionRequest request, Completion completion) override {
    threads_.start([this, request = std::move(request), completion = std::move(completion)](std::stop_token stop) mutable {
      completion(run(request, stop));
    });
  }

  void cancelAll() override { threads_.stopAll(); }

 private:

  Answer run(const AssertionRequest& request, std::stop_token stop) {
    auto key = selectKey(stop);
    if (!key) return std::unexpected(key.error());
    return assertWith(key->device(), request, stop);
  }

  // Waits until a key is chosen: the key when a look finds exactly one attached, free, and no
  // probe running, else the first one touched among every free key, looking for new keys at each
  // poll.
  std::expected<HeldKey, PasskeyError> selectKey(std::stop_token stop) {
    const auto deadline = Clock::now() + options_.touchTimeout;
    std::mutex mutex;
    std::condition_variable_any reported;
    std::list<Probe> probes;
    bool sawKey = false;
    const auto endAll = [&probes] {
      for (Probe& probe : probes) probe.end();
      probes.clear();
    };

    // A probe that fails brings the next look no sooner: a key that refuses at once is not
    // opened and asked again and again.
    auto nextLook = Clock::now();
    for (;;) {
      if (stop.stop_requested()) {
        endAll();
        return std::unexpected(cancelledError());
      }
      if (Clock::now() >= deadline) {
        endAll();
        // No key at all in the whole time is a request no authenticator can handle.
        return std::unexpected(sawKey ? cancelledError() : PasskeyError{passkey_error::notHandled, {}, {}});
      }

      std::vector<HeldKey> fresh;
      if (Clock::now() >= nextLook) {
        nextLook = Clock::now() + options_.pollInterval;
        std::size_t listed = 0;
        fresh = claimFreeKeys(&listed);
        sawKey = sawKey || listed > 0;
        if (probes.empty() && listed == 1 && fresh.size() == 1) return std::move(fresh.front());
      }
      for (HeldKey& key : fresh) {
        Probe& probe = probes.emplace_back();
        probe.key = std::move(key);
        probe.thread = std::jthread([&probe, &mutex, &reported](std::stop_token probeStop) {
          fido_dev_t* device = probe.key.device();
          int status = fido_dev_get_touch_begin(device);
          int touched = 0;
          while (status == FIDO_OK && touched == 0 && !probeStop.stop_requested()) {
            const auto looked = Clock::now();
            status = fido_dev_get_touch_status(device, &touched, touchStatusMs);
            // libfido2 reports a key it cannot read (pulled out) as not touched yet, at once: a
            // look that did not wait fails the probe, which lets the key go.
            if (status == FIDO_OK && touched == 0 && Clock::now() - looked < std::chrono::milliseconds(touchStatusMs / 2)) {
              status = FIDO_ERR_RX;
            }
          }
          // Stopped before the key answered: the key is told to stop waiting too.
          if (status == FIDO_OK && touched == 0) fido_dev_cancel(device);
          std::lock_guard lock(mutex);
          probe.state = touched != 0 && status == FIDO_OK ? Probe::State::touched : Probe::State::failed;
          reported.notify_all();
        });
      }

      std::unique_lock lock(mutex);
      const auto wake = std::min(nextLook, deadline);
      reported.wait_until(lock, stop, wake, [&probes] {
        for (const Probe& probe : probes) {
          if (probe.state != Probe::State::waiting) return true;
        }
        return false;
      });
      auto winner = probes.end();
      std::vector<std::list<Probe>::iterator> failed;
      for (auto it = probes.begin(); it != probes.end(); ++it) {
        if (it->state == Probe::State::touched && winner == probes.end()) winner = it;
        if (it->state == Probe::State::failed) failed.push_back(it);
      }
      lock.unlock();
      if (winner != probes.end()) {
        winner->thread.join();
        HeldKey chosen = std::move(winner->key);
        probes.erase(winner);
        endAll();
        return chosen;
      }
      // A key that failed its probe (unplugged, or refusing) is let go; it is found again at the
      // next look if it is still there.
      for (auto it : failed) {
        it->end();
        probes.erase(it);
      }
    }
  }

  // Opens every listed key that no request holds and claims it; `listed` is how many are attached.
  std::vector<HeldKey> claimFreeKeys(std::size_t* listed) {
    std::vector<HeldKey> fresh;
    std::unique_ptr<fido_dev_info_t, DeviceInfoDeleter> list(fido_dev_info_new(maxDevices), {maxDevices});
    std::size_t found = 0;
    if (!list || options_.list(list.get(), maxDevices, &found) != FIDO_OK) found = 0;
    *listed = found;
    for (std::size_t i = 0; i < found; ++i) {
      const fido_dev_info_t* entry = fido_dev_info_ptr(list.get(), i);
      const char* path = fido_dev_info_path(entry);
      if (path == nullptr || !Claims::process().claim(path)) continue;
      fido_dev_t* device = fido_dev_new_with_info(entry);
      // Without a timeout libfido2 waits for ever for a key that does not answer its greeting.
      if (device != nullptr) fido_dev_set_timeout(device, static_cast<int>(openTimeout.count()));
      if (device == nullptr || fido_dev_open_with_info(device) != FIDO_OK) {
        if (device != nullptr) fido_dev_free(&device);
        Claims::process().release(path);
        continue;
      }
      fresh.emplace_back(device, path);
    }
    return fresh;
  }

  std::expected<SecretBytes, PinPromptFailure> askPin(const AssertionRequest& request, const PinQuery& query,
                                                      Clock::time_point deadline, std::stop_token stop) {
    if (request.pinPrompt) {
      auto answer = request.pinPrompt->ask(query, deadline, stop);
      if (answer || answer.error() != PinPromptFailure::declined) return answer;
    }
    return options_.pinPrompt->ask(query, deadline, stop);
  }

  // fido_dev_get_assert, with a key that stays silent until the touch timeout counted as one
  // that timed out itself.
  int getAssert(fido_dev_t* device, fido_assert_t* fidoAssert, const char* pin) const {
    const auto started = Clock::now();
    const int status = fido_dev_get_assert(device, fidoAssert, pin);
    if (status == FIDO_ERR_RX && Clock::now() - started >= options_.touchTimeout - std::chrono::milliseconds(50)) {
      return FIDO_ERR_USER_ACTION_TIMEOUT;
    }
    return status;
  }

  Answer assertWith(fido_dev_t* device, const AssertionRequest& request, std::stop_token stop) {
    std::stop_callback onStop(stop, [device] { fido_dev_cancel(device); });
    fido_dev_set_timeout(device, static_cast<int>(options_.touchTimeout.count()));
    const std::string clientData = webauthnClientDataJson(request.relyingPartyId, request.challenge);
    const bool builtIn = fido_dev_has_uv(device);
    const bool wantsVerification = request.userVerification != UserVerification::discouraged;
    const bool withPin = wantsVerification && !builtIn && fido_dev_has_pin(device);
    fido_opt_t verification = FIDO_OPT_OMIT;
    if (builtIn && wantsVerification) verification = FIDO_OPT_TRUE;

    std::unique_ptr<fido_assert_t, AssertDeleter> fidoAssert;
    bool afterWrongPin = false;
    std::optional<int> retriesLeft;
    int status = FIDO_OK;
    for (;;) {
      fidoAssert.reset(fido_assert_new());
      if (!fidoAssert) return std::unexpected(PasskeyError{});
      status = fido_assert_set_rp(fidoAssert.get(), request.relyingPartyId.c_str());
      if (status == FIDO_OK) {
        status = fido_assert_set_clientdata(fidoAssert.get(), reinterpret_cast<const unsigned char*>(clientData.data()),
                                            clientData.size());
      }
      for (const Bytes& id : request.allowedCredentialIds) {
        if (status == FIDO_OK) status = fido_assert_allow_cred(fidoAssert.get(), id.data(), id.size());
      }
      if (status == FIDO_OK) status = fido_assert_set_up(fidoAssert.get(), FIDO_OPT_TRUE);
      if (status == FIDO_OK) status = fido_assert_set_uv(fidoAssert.get(), verification);
      if (status != FIDO_OK) return std::unexpected(errorOf(status));
      if (!withPin) {
        status = getAssert(device, fidoAssert.get(), nullptr);
        break;
      }

      int retries = -1;
      if (fido_dev_get_retry_count(device, &retries) == FIDO_OK && retries >= 0) retriesLeft = retries;
      if (retriesLeft == 0) return std::unexpected(PasskeyError{passkey_error::pinBlocked, {}, {}});
      const auto deadline = Clock::now() + options_.pinTimeout;
      auto pin = askPin(request, PinQuery{request.relyingPartyId, retriesLeft, afterWrongPin}, deadline, stop);
      if (stop.stop_requested()) return std::unexpected(cancelledError());
      if (!pin) {
        // Cancelled after a wrong PIN tells the user why; a prompt that timed out is a timeout.
        if (pin.error() == PinPromptFailure::cancelled && afterWrongPin && Clock::now() < deadline) {
          return std::unexpected(PasskeyError{passkey_error::pinInvalid, {}, retriesLeft});
        }
        if (pin.error() == PinPromptFailure::cancelled) return std::unexpected(cancelledError());
        return std::unexpected(PasskeyError{
            passkey_error::notInteractive, "Die PIN des Sicherheitsschlüssels kann hier nicht abgefragt werden.", {}});
      }
      status = getAssert(device, fidoAssert.get(), pin->c_str());
      if (status != FIDO_ERR_PIN_INVALID) break;
      afterWrongPin = true;
    }
    if (stop.stop_requested()) return std::unexpected(cancelledError());
    if ((status == FIDO_ERR_PIN_REQUIRED || status == FIDO_ERR_PIN_NOT_SET || status == FIDO_ERR_UV_BLOCKED) &&
        !fido_dev_has_pin(device)) {
      return std::unexpected(PasskeyError{passkey_error::pinNotSet, {}, {}});
    }
    if (status != FIDO_OK) return std::unexpected(errorOf(status));
    if (fido_assert_count(fidoAssert.get()) == 0) return std::unexpected(PasskeyError{});

    // libfido2 hands out the authenticator data wrapped as a CBOR byte string.
    auto authenticatorData = cborByteString(fido_assert_authdata_ptr(fidoAssert.get(), 0), fido_assert_authdata_len(fidoAssert.get(), 0));
    if (!authenticatorData) return std::unexpected(PasskeyError{});

    Assertion assertion;
    assertion.credentialId = copyOf(fido_assert_id_ptr(fidoAssert.get(), 0), fido_assert_id_len(fidoAssert.get(), 0));
    // A key may leave out the credential when the request allowed exactly one.
    if (assertion.credentialId.empty() && request.allowedCredentialIds.size() == 1) {
      assertion.credentialId = request.allowedCredentialIds.front();
    }
    assertion.clientDataJSON.assign(clientData.begin(), clientData.end());
    assertion.authenticatorData = std::move(*authenticatorData);
    assertion.signature = copyOf(fido_assert_sig_ptr(fidoAssert.get(), 0), fido_assert_sig_len(fidoAssert.get(), 0));
    assertion.userHandle = copyOf(fido_assert_user_id_ptr(fidoAssert.get(), 0), fido_assert_user_id_len(fidoAssert.get(), 0));
    return assertion;
  }

  Fido2Options options_;
  RequestThreads threads_;  // last: joined before the options go
};

}  // namespace

std::unique_ptr<PasskeyProvider> createFido2PasskeyProvider(Fido2Options options) {
  return std::make_unique<Fido2Provider>(std::move(options));
}

std::unique_ptr<PasskeyProvider> createFido2PasskeyProvider() { return createFido2PasskeyProvider(Fido2Options{}); }

}  // namespace vondrel::platform
