// Registration of the access-lock addon and its JavaScript side: argument checks, the hand-over
// to the main queue, the delivery of each result through a thread-safe function, and the
// fingerprint symbol.
#include <napi.h>

#include <memory>
#include <optional>
#include <string>

#include "access_lock.h"
#include "backend.h"
#include "platform/main_queue.h"
#include "platform/symbol_images.h"

namespace vondrel::access_lock {
namespace {

// JavaScript thread: builds the result object from `roh`, calls the callback and frees `roh`,
// also when a Node-API call fails on the way. Without an environment (the thread-safe function is
// being torn down) it only frees.
void ErgebnisAnJs(Napi::Env env, Napi::Function callback, std::nullptr_t*, Ergebnis* roh) {
  const std::unique_ptr<Ergebnis> ergebnis(roh);
  if (static_cast<napi_env>(env) == nullptr || callback.IsEmpty() || !ergebnis) return;

  Napi::Object result = Napi::Object::New(env);
  result.Set("ok", Napi::Boolean::New(env, ergebnis->ok));
  result.Set("cancelled", Napi::Boolean::New(env, ergebnis->cancelled));
  result.Set("code", Napi::String::New(env, ergebnis->code));
  result.Set("message", Napi::String::New(env, ergebnis->message));
  callback.Call(env.Undefined(), {result});
}

using Tsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, Ergebnis, ErgebnisAnJs>;

// Holds one request's thread-safe function until its one result is delivered. Dropped without a
// delivery (the queue stopped before the request ran), it still releases the function, so the
// environment is not kept waiting for a call that never comes.
class Zustellung {
 public:
  explicit Zustellung(Tsfn tsfn) : tsfn_(tsfn) {}
  Zustellung(const Zustellung&) = delete;
  Zustellung& operator=(const Zustellung&) = delete;
  ~Zustellung() {
    if (tsfn_) tsfn_->Release();
  }

  // Calls the function once with `ergebnis` (blocking mode on an unbounded queue, so it never
  // waits) and releases it on this same thread. When the function is closing, the call is refused
  // and the result discarded here. A second delivery only frees.
  void zustellen(Ergebnis ergebnis) {
    if (!tsfn_) return;
    auto* roh = new Ergebnis(std::move(ergebnis));
    if (tsfn_->BlockingCall(roh) != napi_ok) delete roh;
    tsfn_->Release();
    tsfn_.reset();
  }

 private:
  std::optional<Tsfn> tsfn_;
};

// Per Node.js environment (instance data): the authenticator and the main queue, whose thread
// starts with the first request.
struct Umgebung {
  std::unique_ptr<platform::OwnerAuthenticator> authenticator = createAuthenticator();
  std::unique_ptr<platform::MainQueue> queue = platform::MainQueue::create();
};

// Main queue, once per request. The policy check blocks while it asks the system, which is why
// it never runs on the JavaScript thread.
void hauptSchritt(Umgebung& umgebung, const std::shared_ptr<Zustellung>& zustellung, std::string grund) {
  auto verfuegbar = umgebung.authenticator->canEvaluate();
  if (!verfuegbar) {
    zustellung->zustellen(ergebnisNichtVerfuegbar(verfuegbar.error()));
    return;
  }
  umgebung.authenticator->evaluate(std::move(grund), [zustellung](platform::OwnerAuthenticationOutcome outcome) {
    zustellung->zustellen(ergebnisAusAntwort(outcome));
  });
}

// Environment clean-up: open checks are cancelled first, so that no prompt keeps a closing
// environment waiting, then the queue's thread is joined, then the authenticator is destroyed,
// which waits for the completions still on their way (their results are refused and freed).
void umgebungBeenden(void* data) {
  auto* umgebung = static_cast<Umgebung*>(data);
  umgebung->authenticator->cancelAll();
  umgebung->queue->stop([umgebung] { umgebung->authenticator->cancelAll(); });
  umgebung->authenticator.reset();
  delete umgebung;
}

[[noreturn]] void argumentFehler(Napi::Env env, const char* message) { throw Napi::TypeError::New(env, message); }

}  // namespace

Napi::Value Authentifizieren(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 3 || !info[1].IsString() || !info[2].IsFunction()) {
    argumentFehler(env, "reason und callback werden benötigt.");
  }
  std::string grund = info[1].As<Napi::String>().Utf8Value();
  if (grund.empty() || grund.size() > maxReasonBytes) argumentFehler(env, "Ungültiger Grund.");

  auto* umgebung = env.GetInstanceData<Umgebung>();
  auto zustellung = std::make_shared<Zustellung>(
      Tsfn::New(env, info[2].As<Napi::Function>(), Napi::Object::New(env), "VondrelAccessLock", 0, 1));
  umgebung->queue->async([umgebung, zustellung = std::move(zustellung), grund = std::move(grund)]() mutable {
    hauptSchritt(*umgebung, zustellung, std::move(grund));
  });
  return env.Undefined();
}

Napi::Value TouchIDSymbol(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto png = platform::SymbolImages::platformDefault().symbolPng("touchid", 22, platform::SymbolWeight::semibold);
  if (!png || png->empty() || png->size() > platform::maxSymbolPngBytes) return env.Null();
  return Napi::Buffer<std::uint8_t>::Copy(env, png->data(), png->size());
}

Napi::Object Initialisieren(Napi::Env env, Napi::Object exports) {
  auto* umgebung = new Umgebung;
  NAPI_THROW_IF_FAILED(env, napi_set_instance_data(env, umgebung, nullptr, nullptr), exports);
  NAPI_THROW_IF_FAILED(env, napi_add_env_cleanup_hook(env, umgebungBeenden, umgebung), exports);
  exports.Set("authenticate", Napi::Function::New(env, Authentifizieren, "authenticate"));
  exports.Set("touchIDSymbol", Napi::Function::New(env, TouchIDSymbol, "touchIDSymbol"));
  return exports;
}

}  // namespace vondrel::access_lock

using vondrel::access_lock::Initialisieren;
NODE_API_MODULE(vondrel_access_lock, Initialisieren)
