// Registration of the passkey addon and its JavaScript side: argument checks, the hand-over to
// the main queue, and the delivery of each result through a thread-safe function.
#include <napi.h>

#include <memory>
#include <optional>

#include "backend.h"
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

using Tsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, Ergebnis, JsErgebnisAufrufen>;

// Calls `tsfn` once with `ergebnis` (blocking mode on an unbounded queue, so it never waits) and
// releases it. When the environment is closing, the call is refused and the result freed here.
void zustellen(Tsfn tsfn, Ergebnis* ergebnis) {
  if (tsfn.BlockingCall(ergebnis) != napi_ok) delete ergebnis;
  tsfn.Release();
}

// One running assertion: holds the request's thread-safe function until its one result is
// delivered. Lives on the main queue only.
class VondrelPasskeyVorgang {
 public:
  explicit VondrelPasskeyVorgang(Tsfn tsfn) : tsfn_(tsfn) {}  // initMitTsfn
  VondrelPasskeyVorgang(const VondrelPasskeyVorgang&) = delete;
  VondrelPasskeyVorgang& operator=(const VondrelPasskeyVorgang&) = delete;
  ~VondrelPasskeyVorgang() {
    if (tsfn_) tsfn_->Release();
  }

  void startMitRpId(const std::string& rpId, const Bytes& challenge, const std::vector<Bytes>& allowedCredentials,
                    platform::PasskeyProvider& provider) {
    platform::AssertionRequest request;
    request.relyingPartyId = rpId;
    request.challenge = challenge;
    request.allowedCredentialIds = allowedCredentials;
    request.userVerification = platform::UserVerification::preferred;
    auto answer = provider.getAssertion(request);
    if (answer) {
      didCompleteWithAuthorization(*answer);
    } else {
      didCompleteWithError(answer.error());
    }
  }

  // Delivers `ergebnis` and lets go of the thread-safe function; a second finish only frees.
  void abschliessen(Ergebnis* ergebnis) {
    if (!tsfn_) {
      delete ergebnis;
      return;
    }
    zustellen(*tsfn_, ergebnis);
    tsfn_.reset();
  }

 private:
  void didCompleteWithAuthorization(const platform::Assertion& assertion) {
    abschliessen(new Ergebnis(ergebnisAusAssertion(assertion)));
  }
  void didCompleteWithError(const platform::PasskeyError& error) { abschliessen(new Ergebnis(ergebnisAusFehler(error))); }

  std::optional<Tsfn> tsfn_;
};

// Per Node.js environment (instance data): the backend and the main queue, whose thread starts
// with the first request.
struct Umgebung {
  std::unique_ptr<Backend> backend = Backend::create();
  std::unique_ptr<platform::MainQueue> queue = platform::MainQueue::create();
};

// The request capture, owned by the queued work. A capture that never runs (the queue stopped)
// still releases its thread-safe function.
struct Uebergabe {
  std::optional<Tsfn> tsfn;
  Anfrage anfrage;

  Uebergabe(Tsfn f, Anfrage a) : tsfn(f), anfrage(std::move(a)) {}
  Uebergabe(const Uebergabe&) = delete;
  Uebergabe& operator=(const Uebergabe&) = delete;
  ~Uebergabe() {
    if (tsfn) tsfn->Release();
  }
  Tsfn take() {
    Tsfn f = *tsfn;
    tsfn.reset();
    return f;
  }
};

// Main queue, once per request.
void hauptSchritt(Umgebung& umgebung, Uebergabe& uebergabe) {
  auto request = anfragePruefen(uebergabe.anfrage, umgebung.backend->identity(), umgebung.backend->konfiguration());
  if (!request) {
    zustellen(uebergabe.take(), new Ergebnis(std::move(request.error())));
    return;
  }
  VondrelPasskeyVorgang vorgang(uebergabe.take());
  vorgang.startMitRpId(request->relyingPartyId, request->challenge, request->allowedCredentialIds,
                       umgebung.backend->provider());
}

// Environment clean-up: a pending touch is cancelled, so that it cannot keep a closing
// environment waiting, then the queue's thread is joined.
void umgebungBeenden(void* data) {
  auto* umgebung = static_cast<Umgebung*>(data);
  umgebung->queue->stop([umgebung] { umgebung->backend->provider().cancel(); });
  delete umgebung;
}

[[noreturn]] void argumentFehler(Napi::Env env, const char* message) { throw Napi::TypeError::New(env, message); }

}  // namespace

Napi::Value PasskeyAnfordern(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 4 || !info[0].IsString() || !info[1].IsString() || !info[2].IsArray() || !info[3].IsFunction()) {
    argumentFehler(env, "rpId, challenge, allowCredentials und callback werden benötigt.");
  }
  Anfrage anfrage;
  anfrage.rpId = info[0].As<Napi::String>().Utf8Value();
  anfrage.challenge = info[1].As<Napi::String>().Utf8Value();
  const Napi::Array allowed = info[2].As<Napi::Array>();
  const std::uint32_t count = allowed.Length();
  if (count > maxAllowedCredentials) argumentFehler(env, "Zu viele erlaubte Passkeys.");
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!allowed.HasOwnProperty(std::to_string(i))) argumentFehler(env, "Ungültige erlaubte Passkey-ID.");
    const Napi::Value id = allowed.Get(i);
    if (!id.IsString()) argumentFehler(env, "Ungültige erlaubte Passkey-ID.");
    anfrage.allowCredentials.push_back(id.As<Napi::String>().Utf8Value());
  }

  auto* umgebung = env.GetInstanceData<Umgebung>();
  auto uebergabe =
      std::make_unique<Uebergabe>(Tsfn::New(env, info[3].As<Napi::Function>(), "VondrelPasskey", 0, 1), std::move(anfrage));
  umgebung->queue->async([umgebung, uebergabe = std::move(uebergabe)] { hauptSchritt(*umgebung, *uebergabe); });
  return env.Undefined();
}

Napi::Object Initialisieren(Napi::Env env, Napi::Object exports) {
  auto* umgebung = new Umgebung;
  NAPI_THROW_IF_FAILED(env, napi_set_instance_data(env, umgebung, nullptr, nullptr), exports);
  NAPI_THROW_IF_FAILED(env, napi_add_env_cleanup_hook(env, umgebungBeenden, umgebung), exports);
  exports.Set("requestAssertion", Napi::Function::New(env, PasskeyAnfordern, "requestAssertion"));
  return exports;
}

}  // namespace vondrel::passkey

using vondrel::passkey::Initialisieren;
NODE_API_MODULE(vondrel_native_passkey, Initialisieren)
