// Registration of the passkey addon and its JavaScript side: argument checks, the hand-over to
// the main queue, and the delivery of each result through a thread-safe function.
#include <napi.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "backend.h"
#include "common/secret_bytes.h"
#include "common/node_addon.h"
#include "passkey_addon/passkey.h"
#include "platform/main_queue.h"

namespace vondrel::passkey {
namespace {

constexpr std::uint32_t maxAllowedCredentials = 256;

// JavaScript thread: builds the result object from `roh`, calls the callback and frees `roh`.
// Without an environment (the thread-safe function is being torn down) it only frees.
void JsErgebnisAufrufen(Napi::Env env, Napi::Function callback, std::nullptr_t*, Ergebnis* roh) {
  const std::unique_ptr<Ergebnis> ergebnis(roh);
  if (static_cast<napi_env>(env) == nullptr || callback.IsEmpty() || !ergebnis) return;

  Napi::Object result = Napi::Object::New(env);
  result.Set("ok", Napi::Boolean::New(env, ergebnis->ok));
  result.Set("cancelled", Napi::Boolean::New(env, ergebnis->cancelled));
  if (!ergebnis->code.empty()) result.Set("code", Napi::String::New(env, ergebnis->code));
  if (!ergebnis->message.empty()) result.Set("message", Napi::String::New(env, ergebnis->message));
  if (ergebnis->ok) {
    Napi::Object response = Napi::Object::New(env);
    response.Set("clientDataJSON", Napi::String::New(env, ergebnis->clientDataJSON));
    response.Set("authenticatorData", Napi::String::New(env, ergebnis->authenticatorData));
    response.Set("signature", Napi::String::New(env, ergebnis->signature));
    response.Set("userHandle", Napi::String::New(env, ergebnis->userHandle));
    result.Set("id", Napi::String::New(env, ergebnis->id));
    result.Set("rawId", Napi::String::New(env, ergebnis->id));
    result.Set("type", Napi::String::New(env, "public-key"));
    result.Set("response", response);
  }
  callback.Call(env.Undefined(), {result});
}

using Delivery = addon::Delivery<Ergebnis, JsErgebnisAufrufen>;

class PasskeyAddon;

// What the asker's thread-safe function carries: one question for the PIN, or word that a
// request has ended and its callback is no longer needed.
struct PinCall {
  std::uint64_t requestId = 0;
  bool release = false;
  platform::PinQuery query;

  std::mutex mutex;
  std::condition_variable_any answered;
  std::optional<std::expected<SecretBytes, platform::PinPromptFailure>> answer;

  void finish(std::expected<SecretBytes, platform::PinPromptFailure> value) {
    std::lock_guard lock(mutex);
    if (answer) return;  // a late answer is dropped, and its copy wiped
    answer = std::move(value);
    answered.notify_all();
  }
};

void callAsker(Napi::Env env, Napi::Function asker, PasskeyAddon* addon, std::shared_ptr<PinCall>* raw);
using AskerTsfn = Napi::TypedThreadSafeFunction<PasskeyAddon, std::shared_ptr<PinCall>, callAsker>;

// The environment's asker, until the environment closes.
class AskerChannel {
 public:
  explicit AskerChannel(AskerTsfn tsfn) : tsfn_(tsfn) {}
  bool send(std::shared_ptr<PinCall> call) {
    std::lock_guard lock(mutex_);
    if (!tsfn_) return false;
    auto* raw = new std::shared_ptr<PinCall>(std::move(call));
    if (tsfn_->NonBlockingCall(raw) == napi_ok) return true;
    delete raw;
    return false;
  }
  void close() {
    std::lock_guard lock(mutex_);
    if (tsfn_) tsfn_->Release();
    tsfn_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<AskerTsfn> tsfn_;
};

// A request's PIN prompt: the environment's asker, asked on the JavaScript thread, with the
// request's callback so that the asker can tell the requests apart.
class JsPinPrompt final : public platform::PinPrompt {
 public:
  JsPinPrompt(std::shared_ptr<AskerChannel> channel, std::uint64_t requestId)
      : channel_(std::move(channel)), requestId_(requestId) {}
  ~JsPinPrompt() override {
    auto release = std::make_shared<PinCall>();
    release->requestId = requestId_;
    release->release = true;
    channel_->send(std::move(release));
  }

  std::expected<SecretBytes, platform::PinPromptFailure> ask(const platform::PinQuery& query,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             std::stop_token stop) override {
    auto call = std::make_shared<PinCall>();
    call->requestId = requestId_;
    call->query = query;
    if (!channel_->send(call)) return std::unexpected(platform::PinPromptFailure::cancelled);
    std::unique_lock lock(call->mutex);
    call->answered.wait_until(lock, stop, deadline, [&] { return call->answer.has_value(); });
    if (!call->answer) {
      call->answer = std::unexpected(platform::PinPromptFailure::cancelled);  // late answers are dropped
      return std::unexpected(platform::PinPromptFailure::cancelled);
    }
    return std::move(*call->answer);
  }

 private:
  std::shared_ptr<AskerChannel> channel_;
  std::uint64_t requestId_;
};

// The asker's answer: a string or bytes (which are zeroed once copied) is the PIN; undefined or
// null leave the question to pinentry; anything else, an empty answer or a rejection cancel.
void settlePin(Napi::Env env, const std::shared_ptr<PinCall>& call, Napi::Value value) {
  if (value.IsUndefined() || value.IsNull()) {
    call->finish(std::unexpected(platform::PinPromptFailure::declined));
  } else if (value.IsString()) {
    std::size_t length = 0;
    napi_get_value_string_utf8(env, value, nullptr, 0, &length);
    SecretBytes pin(length);
    std::size_t copied = 0;
    if (length > 0 && pin.capacity() == length &&
        napi_get_value_string_utf8(env, value, reinterpret_cast<char*>(pin.data()), length + 1, &copied) == napi_ok) {
      pin.resize(copied);
    }
    if (pin.empty()) {
      call->finish(std::unexpected(platform::PinPromptFailure::cancelled));
    } else {
      call->finish(std::move(pin));
    }
  } else if (value.IsTypedArray() && value.As<Napi::TypedArray>().TypedArrayType() == napi_uint8_array) {
    auto bytes = value.As<Napi::Uint8Array>();
    SecretBytes pin = SecretBytes::copyOf(std::span(bytes.Data(), bytes.ByteLength()));
    explicit_bzero(bytes.Data(), bytes.ByteLength());
    if (pin.empty()) {
      call->finish(std::unexpected(platform::PinPromptFailure::cancelled));
    } else {
      call->finish(std::move(pin));
    }
  } else {
    call->finish(std::unexpected(platform::PinPromptFailure::cancelled));
  }
}

// One running assertion: delivers its one result through the request's thread-safe function.
class VondrelPasskeyVorgang {
 public:
  explicit VondrelPasskeyVorgang(std::shared_ptr<Delivery> delivery) : delivery_(std::move(delivery)) {}  // initMitTsfn

  void startMitRpId(platform::AssertionRequest request, platform::PasskeyProvider& provider) {
    provider.getAssertion(std::move(request), [delivery = delivery_](platform::PasskeyProvider::Answer answer) {
      delivery->deliver(answer ? resultOfAssertion(*answer) : resultOfError(answer.error()));
    });
  }

 private:
  std::shared_ptr<Delivery> delivery_;
};

// One Node.js environment's addon: its backend and its main queue, whose thread starts with the
// first request. The main queue only checks and starts requests; each runs on the provider's
// threads, so requests never wait on each other unless they need the same key.
class PasskeyAddon final : public Napi::Addon<PasskeyAddon> {
 public:
  PasskeyAddon(Napi::Env env, Napi::Object exports) : teardown_(env, [this] { stop(); }) {
    DefineAddon(exports, {
                             addon::method(this, env, "requestAssertion", &PasskeyAddon::PasskeyAnfordern),
                             addon::method(this, env, "setPinAsker", &PasskeyAddon::setPinAsker),
                         });
  }

  Napi::Value PasskeyAnfordern(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() != 4 || !info[0].IsString() || !info[1].IsString() || !info[2].IsArray() ||
        !info[3].IsFunction()) {
      addon::throwTypeError(env, "rpId, challenge, allowCredentials und callback werden benötigt.");
    }
    RequestCapture capture;
    capture.rpId = info[0].As<Napi::String>().Utf8Value();
    capture.challenge = info[1].As<Napi::String>().Utf8Value();
    const Napi::Array allowed = info[2].As<Napi::Array>();
    const std::uint32_t count = allowed.Length();
    if (count > maxAllowedCredentials) addon::throwTypeError(env, "Zu viele erlaubte Passkeys.");
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!allowed.HasOwnProperty(std::to_string(i))) addon::throwTypeError(env, "Ungültige erlaubte Passkey-ID.");
      const Napi::Value id = allowed.Get(i);
      if (!id.IsString()) addon::throwTypeError(env, "Ungültige erlaubte Passkey-ID.");
      capture.allowCredentials.push_back(id.As<Napi::String>().Utf8Value());
    }

    std::shared_ptr<platform::PinPrompt> prompt;
    if (asker_) {
      const std::uint64_t id = ++lastRequestId_;
      callbacks_.emplace(id, Napi::Persistent(info[3].As<Napi::Function>()));
      prompt = std::make_shared<JsPinPrompt>(asker_, id);
    }
    auto delivery = Delivery::create(env, info[3].As<Napi::Function>(), "VondrelPasskey");
    queue_->async([this, delivery = std::move(delivery), capture = std::move(capture),
                   prompt = std::move(prompt)]() mutable { mainStep(std::move(delivery), capture, std::move(prompt)); });
    return env.Undefined();
  }

  // Registers the environment's PIN asker, once: asker({ rpId, retriesLeft }, callback) with the
  // callback of the request that needs the PIN.
  Napi::Value setPinAsker(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() != 1 || !info[0].IsFunction()) addon::throwTypeError(env, "Eine PIN-Abfrage (Funktion) wird benötigt.");
    if (asker_) addon::throwTypeError(env, "Die PIN-Abfrage ist schon festgelegt.");
    auto tsfn = AskerTsfn::New(env, info[0].As<Napi::Function>(), "VondrelPasskeyPin", 0, 1, this);
    tsfn.Unref(env);  // only a request waiting for its result keeps the loop alive
    asker_ = std::make_shared<AskerChannel>(tsfn);
    return env.Undefined();
  }

  // JavaScript thread: the callback of a request the asker is asked for, or undefined.
  Napi::Value callbackOf(Napi::Env env, std::uint64_t id) {
    const auto it = callbacks_.find(id);
    return it == callbacks_.end() ? env.Undefined() : it->second.Value();
  }
  void forget(std::uint64_t id) { callbacks_.erase(id); }

 private:
  // Main queue, once per request.
  void mainStep(std::shared_ptr<Delivery> delivery, const RequestCapture& capture,
                std::shared_ptr<platform::PinPrompt> prompt) {
    auto request = checkRequest(capture, backend_->identity(), backend_->configuration());
    if (!request) {
      delivery->deliver(std::move(request.error()));
      return;
    }
    request->pinPrompt = std::move(prompt);
    VondrelPasskeyVorgang vorgang(std::move(delivery));
    vorgang.startMitRpId(std::move(*request), backend_->provider());
  }

  // No request starts any more, then every running one is cancelled and joined (their results
  // are refused by the closing thread-safe functions and freed), then the asker is let go.
  void stop() {
    queue_->stop([] {});
    backend_->provider().cancelAll();
    if (asker_) asker_->close();
    backend_.reset();
  }

  std::unique_ptr<Backend> backend_ = Backend::create();
  std::unique_ptr<platform::MainQueue> queue_ = platform::MainQueue::create();
  std::shared_ptr<AskerChannel> asker_;
  std::uint64_t lastRequestId_ = 0;
  std::map<std::uint64_t, Napi::FunctionReference> callbacks_;  // JavaScript thread only
  addon::EnvironmentTeardown teardown_;  // last: it stops the members above before they go
};

// JavaScript thread: asks the asker, or forgets a request's callback. Without an environment (the
// function is being torn down) the question is cancelled.
void callAsker(Napi::Env env, Napi::Function asker, PasskeyAddon* addon, std::shared_ptr<PinCall>* raw) {
  const std::unique_ptr<std::shared_ptr<PinCall>> owned(raw);
  const std::shared_ptr<PinCall> call = *owned;
  if (static_cast<napi_env>(env) == nullptr || asker.IsEmpty()) {
    call->finish(std::unexpected(platform::PinPromptFailure::cancelled));
    return;
  }
  if (call->release) {
    addon->forget(call->requestId);
    return;
  }
  try {
    Napi::Object query = Napi::Object::New(env);
    query.Set("rpId", Napi::String::New(env, call->query.relyingPartyId));
    if (call->query.retriesLeft) query.Set("retriesLeft", Napi::Number::New(env, *call->query.retriesLeft));
    Napi::Value answer = asker.Call(env.Undefined(), {query, addon->callbackOf(env, call->requestId)});
    if (answer.IsPromise()) {
      auto onValue = Napi::Function::New(env, [call](const Napi::CallbackInfo& info) { settlePin(info.Env(), call, info[0]); });
      auto onError = Napi::Function::New(env, [call](const Napi::CallbackInfo&) {
        call->finish(std::unexpected(platform::PinPromptFailure::cancelled));
      });
      answer.As<Napi::Object>().Get("then").As<Napi::Function>().Call(answer, {onValue, onError});
    } else {
      settlePin(env, call, answer);
    }
  } catch (const Napi::Error&) {
    // An asker that throws cancels its question; the error goes nowhere else.
    call->finish(std::unexpected(platform::PinPromptFailure::cancelled));
  }
}

}  // namespace

Napi::Object Initialisieren(Napi::Env env, Napi::Object exports) { return PasskeyAddon::Init(env, exports); }

}  // namespace vondrel::passkey

using vondrel::passkey::Initialisieren;
NODE_API_MODULE(vondrel_native_passkey, Initialisieren)
