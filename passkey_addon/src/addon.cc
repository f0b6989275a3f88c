// Registration of the passkey addon and its JavaScript side: argument checks, the hand-over to
// the main queue, and the delivery of each result through a thread-safe function.
#include <napi.h>

#include <memory>

#include "backend.h"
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

// One running assertion: delivers its one result through the request's thread-safe function.
class VondrelPasskeyVorgang {
 public:
  explicit VondrelPasskeyVorgang(std::shared_ptr<Delivery> delivery) : delivery_(std::move(delivery)) {}  // initMitTsfn

  void startMitRpId(const std::string& rpId, const Bytes& challenge, const std::vector<Bytes>& allowedCredentials,
                    platform::PasskeyProvider& provider) {
    platform::AssertionRequest request;
    request.relyingPartyId = rpId;
    request.challenge = challenge;
    request.allowedCredentialIds = allowedCredentials;
    request.userVerification = platform::UserVerification::preferred;
    auto answer = provider.getAssertion(request);
    abschliessen(answer ? resultOfAssertion(*answer) : resultOfError(answer.error()));
  }

  // Delivers `ergebnis`; a second finish does nothing.
  void abschliessen(Ergebnis ergebnis) { delivery_->deliver(std::move(ergebnis)); }

 private:
  std::shared_ptr<Delivery> delivery_;
};

// One Node.js environment's addon: its backend and its main queue, whose thread starts with the
// first request.
class PasskeyAddon final : public Napi::Addon<PasskeyAddon> {
 public:
  PasskeyAddon(Napi::Env env, Napi::Object exports) : teardown_(env, [this] { stop(); }) {
    DefineAddon(exports, {addon::method(this, env, "requestAssertion", &PasskeyAddon::PasskeyAnfordern)});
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

    auto delivery = Delivery::create(env, info[3].As<Napi::Function>(), "VondrelPasskey");
    queue_->async([this, delivery = std::move(delivery), capture = std::move(capture)]() mutable {
      mainStep(std::move(delivery), capture);
    });
    return env.Undefined();
  }

 private:
  // Main queue, once per request.
  void mainStep(std::shared_ptr<Delivery> delivery, const RequestCapture& capture) {
    auto request = checkRequest(capture, backend_->identity(), backend_->configuration());
    if (!request) {
      delivery->deliver(std::move(request.error()));
      return;
    }
    VondrelPasskeyVorgang vorgang(std::move(delivery));
    vorgang.startMitRpId(request->relyingPartyId, request->challenge, request->allowedCredentialIds,
                         backend_->provider());
  }

  // A pending touch is cancelled, so that it cannot keep a closing environment waiting, then the
  // queue's thread is joined.
  void stop() {
    queue_->stop([this] { backend_->provider().cancel(); });
    backend_.reset();
  }

  std::unique_ptr<Backend> backend_ = Backend::create();
  std::unique_ptr<platform::MainQueue> queue_ = platform::MainQueue::create();
  addon::EnvironmentTeardown teardown_;  // last: it stops the members above before they go
};

}  // namespace

Napi::Object Initialisieren(Napi::Env env, Napi::Object exports) { return PasskeyAddon::Init(env, exports); }

}  // namespace vondrel::passkey

using vondrel::passkey::Initialisieren;
NODE_API_MODULE(vondrel_native_passkey, Initialisieren)
