// What the node-addon-api addons share: the TypeError of a wrong argument, the delivery of a
// request's one result through a thread-safe function, and the stop of an addon's work when its
// Node.js environment is torn down. Header-only; include it from addon sources only.
#pragma once

#include <napi.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vondrel::addon {

// Throws the TypeError of a wrong argument into JavaScript (the addons build with C++ exceptions,
// which node-addon-api turns into a JavaScript exception at the function's boundary).
[[noreturn]] inline void throwTypeError(Napi::Env env, const char* message) { throw Napi::TypeError::New(env, message); }

// An export of addon `T`: a plain, writable and enumerable property holding a function named
// `name` that calls `method` on `self`. (An instance method of Napi::Addon would be an unnamed
// function.)
template <typename T>
Napi::ClassPropertyDescriptor<T> method(T* self, Napi::Env env, const char* name,
                                                   Napi::Value (T::*member)(const Napi::CallbackInfo&)) {
  return Napi::Addon<T>::InstanceValue(
      name, Napi::Function::New(env, [self, member](const Napi::CallbackInfo& info) { return (self->*member)(info); }, name),
      napi_default_jsproperty);
}

// One request's thread-safe function, held until its one result is delivered. `CallJs` runs on
// the JavaScript thread, owns the result it is given and frees it, also when it is called without
// an environment (the function is being torn down). Dropped without a delivery (the queue stopped
// before the request ran), it still releases the function, so the environment is not kept waiting
// for a call that never comes.
template <typename Result, void (*CallJs)(Napi::Env, Napi::Function, std::nullptr_t*, Result*)>
class Delivery {
 public:
  using Tsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, Result, CallJs>;

  // A function on `callback` with an unbounded queue and one thread reference.
  static std::shared_ptr<Delivery> create(Napi::Env env, Napi::Function callback, const char* resourceName) {
    return std::make_shared<Delivery>(Tsfn::New(env, callback, resourceName, 0, 1));
  }
  static std::shared_ptr<Delivery> create(Napi::Env env, Napi::Function callback, Napi::Object resource,
                                          const char* resourceName) {
    return std::make_shared<Delivery>(Tsfn::New(env, callback, resource, resourceName, 0, 1));
  }

  explicit Delivery(Tsfn tsfn) : tsfn_(tsfn) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() {
    if (tsfn_) tsfn_->Release();
  }

  // Calls the function once with `result` (blocking mode on an unbounded queue, so it never
  // waits) and releases it on this same thread. When the function is closing, the call is refused
  // and the result discarded here. Later deliveries do nothing. Safe from any thread.
  void deliver(Result result) {
    std::lock_guard lock(mutex_);
    if (!tsfn_) return;
    auto* raw = new Result(std::move(result));
    if (tsfn_->BlockingCall(raw) != napi_ok) delete raw;
    tsfn_->Release();
    tsfn_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<Tsfn> tsfn_;
};

// Runs `stop` exactly once: from the environment's clean-up hook, or from the destructor should
// the addon instance be finalised before the hook runs. `stop` cancels and joins whatever the
// addon still runs, so that no thread outlives the environment.
class EnvironmentTeardown {
 public:
  EnvironmentTeardown(Napi::Env env, std::function<void()> stop)
      : state_(std::make_shared<State>(std::move(stop))) {
    env.AddCleanupHook([state = state_] { state->run(); });
  }
  EnvironmentTeardown(const EnvironmentTeardown&) = delete;
  EnvironmentTeardown& operator=(const EnvironmentTeardown&) = delete;
  ~EnvironmentTeardown() { state_->run(); }

 private:
  struct State {
    explicit State(std::function<void()> s) : stop(std::move(s)) {}
    void run() { std::call_once(once, [this] { std::exchange(stop, nullptr)(); }); }
    std::once_flag once;
    std::function<void()> stop;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vondrel::addon
