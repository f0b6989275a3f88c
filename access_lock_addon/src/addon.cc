// Registration of the access-lock addon and its JavaScript side: argument checks, the hand-over
// to the main queue, the delivery of each result through a thread-safe function, and the
// fingerprint symbol.
#include <napi.h>

#include <memory>
#include <string>

#include "access_lock.h"
#include "backend.h"
#include "common/node_addon.h"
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

using Delivery = addon::Delivery<Ergebnis, ErgebnisAnJs>;

// One Node.js environment's addon: its backend and its main queue, whose thread starts with the
// first request.
class AccessLockAddon final : public Napi::Addon<AccessLockAddon> {
 public:
  AccessLockAddon(Napi::Env env, Napi::Object exports) : teardown_(env, [this] { stop(); }) {
    DefineAddon(exports, {
                             addon::method(this, env, "authenticate", &AccessLockAddon::Authentifizieren),
                             addon::method(this, env, "touchIDSymbol", &AccessLockAddon::TouchIDSymbol),
                         });
  }

  Napi::Value Authentifizieren(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() != 3 || !info[1].IsString() || !info[2].IsFunction()) {
      addon::throwTypeError(env, "reason und callback werden benötigt.");
    }
    std::string reason = info[1].As<Napi::String>().Utf8Value();
    if (reason.empty() || reason.size() > maxReasonBytes) addon::throwTypeError(env, "Ungültiger Grund.");

    auto delivery = Delivery::create(env, info[2].As<Napi::Function>(), Napi::Object::New(env), "VondrelAccessLock");
    queue_->async([this, delivery = std::move(delivery), reason = std::move(reason)]() mutable {
      mainStep(delivery, std::move(reason));
    });
    return env.Undefined();
  }

  Napi::Value TouchIDSymbol(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    auto png = platform::SymbolImages::platformDefault().symbolPng("touchid", 22, platform::SymbolWeight::semibold);
    if (!png || png->empty() || png->size() > platform::maxSymbolPngBytes) return env.Null();
    return Napi::Buffer<std::uint8_t>::Copy(env, png->data(), png->size());
  }

 private:
  // Main queue, once per request. The policy check blocks while it asks the system, which is why
  // it never runs on the JavaScript thread.
  void mainStep(const std::shared_ptr<Delivery>& delivery, std::string reason) {
    auto available = backend_->authenticator().canEvaluate();
    if (!available) {
      delivery->deliver(unavailableResult(available.error()));
      return;
    }
    backend_->authenticator().evaluate(std::move(reason), [delivery](platform::OwnerAuthenticationOutcome outcome) {
      delivery->deliver(resultOfOutcome(outcome));
    });
  }

  // Open checks are cancelled first, so that no prompt keeps a closing environment waiting, then
  // the queue's thread is joined, then the backend is destroyed, which waits for the completions
  // still on their way (their results are refused and freed).
  void stop() {
    backend_->authenticator().cancelAll();
    queue_->stop([this] { backend_->authenticator().cancelAll(); });
    backend_.reset();
  }

  std::unique_ptr<Backend> backend_ = Backend::create();
  std::unique_ptr<platform::MainQueue> queue_ = platform::MainQueue::create();
  addon::EnvironmentTeardown teardown_;  // last: it stops the members above before they go
};

}  // namespace

Napi::Object Initialisieren(Napi::Env env, Napi::Object exports) { return AccessLockAddon::Init(env, exports); }

}  // namespace vondrel::access_lock

using vondrel::access_lock::Initialisieren;
NODE_API_MODULE(vondrel_access_lock, Initialisieren)
